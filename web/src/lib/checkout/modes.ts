// Entry modes of the checkout: quantity mode opens the new line's quantity
// field, return mode adds lines as returns. Each is off, for one line, or sticky.
export type ModeState = 'off' | 'once' | 'sticky';
export type EffectiveMode = 'sale' | 'quantity' | 'return' | 'both';

export interface EntryModes {
  quantity: ModeState;
  return: ModeState;
}

export const SALE_MODE: EntryModes = { quantity: 'off', return: 'off' };

export function effectiveMode(modes: EntryModes): EffectiveMode {
  const q = modes.quantity !== 'off';
  const r = modes.return !== 'off';
  return q && r ? 'both' : q ? 'quantity' : r ? 'return' : 'sale';
}

/** F5 / F7 turn a mode on for one line (or off when on); Shift+F5 / Shift+F7 make it sticky (or off). */
export function toggleMode(modes: EntryModes, which: keyof EntryModes, sticky: boolean): EntryModes {
  const current = modes[which];
  const wanted: ModeState = sticky ? 'sticky' : 'once';
  return { ...modes, [which]: current === wanted ? 'off' : wanted };
}

/** After a line is added, the one-line modes end. */
export function afterLineAdded(modes: EntryModes): EntryModes {
  return {
    quantity: modes.quantity === 'once' ? 'off' : modes.quantity,
    return: modes.return === 'once' ? 'off' : modes.return,
  };
}

export function modesKey(modes: EntryModes): string {
  return `${modes.quantity}/${modes.return}`;
}
