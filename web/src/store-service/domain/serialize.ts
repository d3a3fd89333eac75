// How an operation's result travels back to the register: JSON text, with
// undefined as null and every Map as {"$map": [[key, value], ...]}.

function withMaps(_key: string, value: unknown): unknown {
  return value instanceof Map ? { $map: [...value.entries()] } : value;
}

export function serialize(value: unknown): string {
  return JSON.stringify(value ?? null, withMaps);
}
