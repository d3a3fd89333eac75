// Small helpers of the receive-stock screen's parts.

export const inputValue = (e: Event) => (e.target as HTMLInputElement).value;

/** Puts the cursor in the field (its text selected), when it is there. */
export function focusField(id: string): void {
  const element = document.getElementById(id) as HTMLInputElement | null;
  element?.focus();
  element?.select?.();
}
