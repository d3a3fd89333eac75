// Short tones: success (880 Hz then 1,175 Hz), a falling error tone (320 Hz to
// 220 Hz) and the sale's completion chime (659.25 Hz then 880 Hz).
type Tone = 'success' | 'error' | 'complete';

let context: AudioContext | null = null;

function audio(): AudioContext | null {
  try {
    const Ctor = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
    if (!Ctor) return null;
    context ??= new Ctor();
    return context;
  } catch {
    return null;
  }
}

function beep(ctx: AudioContext, from: number, to: number, start: number, length: number): void {
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  osc.frequency.setValueAtTime(from, start);
  if (to !== from) osc.frequency.linearRampToValueAtTime(to, start + length);
  gain.gain.setValueAtTime(0.12, start);
  gain.gain.exponentialRampToValueAtTime(0.001, start + length);
  osc.connect(gain).connect(ctx.destination);
  osc.start(start);
  osc.stop(start + length);
}

export function playTone(tone: Tone): void {
  const ctx = audio();
  if (!ctx) return;
  const now = ctx.currentTime;
  if (tone === 'success') {
    beep(ctx, 880, 880, now, 0.07);
    beep(ctx, 1175, 1175, now + 0.08, 0.09);
  } else if (tone === 'complete') {
    beep(ctx, 659.25, 659.25, now, 0.12);
    beep(ctx, 880, 880, now + 0.13, 0.18);
  } else {
    beep(ctx, 320, 220, now, 0.22);
  }
}
