// Labelled entry fields the screens share. The label's class sets the
// screen's look (`form-field`, `inv-field`, `co-field`); the input takes any
// other attribute as given. A checkbox's label follows it. A money field is typed left to right with the
// decimal keypad, whatever the screen's direction.
import type { ComponentChildren, JSX } from 'preact';

type InputProps = Omit<JSX.InputHTMLAttributes<HTMLInputElement>, 'onInput' | 'label' | 'class'>;

export interface TextFieldProps extends InputProps {
  label: ComponentChildren;
  /** The label's class. */
  fieldClass: string;
  /** The input's class. */
  inputClass?: string;
  onText: (text: string) => void;
}

export function TextField(props: TextFieldProps) {
  const { label, fieldClass, inputClass, onText, ...input } = props;
  return (
    <label class={fieldClass}>
      <span>{label}</span>
      <input {...input} class={inputClass} onInput={(e) => onText((e.target as HTMLInputElement).value)} />
    </label>
  );
}

export function MoneyField(props: TextFieldProps) {
  return <TextField dir="ltr" inputMode="decimal" {...props} />;
}

/** A checkbox followed by its label; `onCheck` gets whether it is ticked. */
export function CheckField(
  props: Omit<InputProps, 'type' | 'onChange'> & {
    label: ComponentChildren;
    fieldClass: string;
    onCheck: (checked: boolean) => void;
  },
) {
  const { label, fieldClass, onCheck, ...input } = props;
  return (
    <label class={fieldClass}>
      <input type="checkbox" {...input} onChange={(e) => onCheck((e.target as HTMLInputElement).checked)} />
      <span>{label}</span>
    </label>
  );
}

/** How a new PIN is typed: hidden, digits, left to right, never filled in from a saved password. */
export const NEW_PIN_ATTRIBUTES = {
  type: 'password',
  inputMode: 'numeric',
  dir: 'ltr',
  autocomplete: 'new-password',
} as const;

/** A search box named by the text it shows while empty; `onText` gets the typed text. */
export function SearchField(
  props: Omit<InputProps, 'placeholder' | 'type'> & { label: string; onText: (text: string) => void },
) {
  const { label, onText, ...input } = props;
  return (
    <input
      type="search"
      {...input}
      placeholder={label}
      aria-label={label}
      onInput={(e) => onText((e.target as HTMLInputElement).value)}
    />
  );
}
