// UUID version 7 in hyphenated lower-case text. Ids drawn by one page are
// strictly increasing, also within one millisecond and across a clock step
// backwards: the last id's time and random field are carried forward.

let lastMs = -1;
let lastRand = 0n; // 74 random bits: 12 of rand_a, 62 of rand_b
const RAND_BITS = 74n;
const RAND_LIMIT = 1n << RAND_BITS;

function randomBits74(): bigint {
  const bytes = new Uint8Array(10);
  globalThis.crypto.getRandomValues(bytes);
  let value = 0n;
  for (const b of bytes) value = (value << 8n) | BigInt(b);
  // 80 bits drawn; keep 73 so that increments have room before overflowing.
  return value & ((1n << 73n) - 1n);
}

export function newUuidV7(nowMs: number = Date.now()): string {
  let ms = Math.floor(nowMs);
  let rand: bigint;
  if (ms > lastMs) {
    rand = randomBits74();
  } else {
    ms = lastMs;
    rand = lastRand + 1n;
    if (rand >= RAND_LIMIT) {
      ms += 1;
      rand = randomBits74();
    }
  }
  lastMs = ms;
  lastRand = rand;
  const randA = (rand >> 62n) & 0xfffn;
  const randB = rand & ((1n << 62n) - 1n);
  const value = (BigInt(ms) << 80n) | (0x7n << 76n) | (randA << 64n) | (0x2n << 62n) | randB;
  const hex = value.toString(16).padStart(32, '0');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
