// The arithmetic of the search field: a small expression reader with the
// usual precedence, telling a finished calculation from one still being typed.
import { currentLocale, type Locale } from '../i18n';
import { normalizeEntry } from './text';

export type Calculation =
  { kind: 'none' } | { kind: 'incomplete' } | { kind: 'invalid' } | { kind: 'value'; value: number };

type Token =
  { type: 'num'; value: number } | { type: 'op'; value: '+' | '-' | '*' | '/' } | { type: '(' } | { type: ')' };

const MAX_LENGTH = 80;

function tokenize(text: string): Token[] | 'invalid' | null {
  if (text.length > MAX_LENGTH) return null;
  const tokens: Token[] = [];
  let bad = false;
  for (let i = 0; i < text.length;) {
    const ch = text[i];
    if (ch === ' ') {
      i += 1;
    } else if (/[0-9.]/.test(ch)) {
      let j = i;
      while (j < text.length && /[0-9.]/.test(text[j])) j += 1;
      const literal = text.slice(i, j);
      if (literal === '.' || literal.split('.').length > 2) bad = true;
      else tokens.push({ type: 'num', value: Number(literal) });
      i = j;
    } else if (ch === '+' || ch === '-' || ch === '*' || ch === '/') {
      tokens.push({ type: 'op', value: ch });
      i += 1;
    } else if (ch === '(' || ch === ')') {
      tokens.push({ type: ch });
      i += 1;
    } else {
      return null;
    }
  }
  if (!tokens.some((t) => t.type === 'op')) return null;
  return bad ? 'invalid' : tokens;
}

function parse(tokens: Token[]): number | null {
  let pos = 0;
  const peek = () => tokens[pos];
  const expression = (): number | null => {
    let value = term();
    if (value === null) return null;
    for (let t = peek(); t && t.type === 'op' && (t.value === '+' || t.value === '-'); t = peek()) {
      pos += 1;
      const right = term();
      if (right === null) return null;
      value = t.value === '+' ? value + right : value - right;
    }
    return value;
  };
  const term = (): number | null => {
    let value = factor();
    if (value === null) return null;
    for (let t = peek(); t && t.type === 'op' && (t.value === '*' || t.value === '/'); t = peek()) {
      pos += 1;
      const right = factor();
      if (right === null) return null;
      if (t.value === '/' && right === 0) return null;
      value = t.value === '*' ? value * right : value / right;
    }
    return value;
  };
  const factor = (): number | null => {
    let sign = 1;
    const t = peek();
    if (t && t.type === 'op' && (t.value === '+' || t.value === '-')) {
      pos += 1;
      if (t.value === '-') sign = -1;
    }
    const next = peek();
    if (!next) return null;
    if (next.type === 'num') {
      pos += 1;
      return sign * next.value;
    }
    if (next.type === '(') {
      pos += 1;
      const inner = expression();
      if (inner === null || peek()?.type !== ')') return null;
      pos += 1;
      return sign * inner;
    }
    return null;
  };
  const value = expression();
  if (value === null || pos !== tokens.length || !Number.isFinite(value)) return null;
  return value;
}

export function looksLikeArithmetic(text: string): boolean {
  const value = normalizeEntry(text);
  return /^[0-9.+\-*/() ]+$/.test(value) && /[+\-*/]/.test(value);
}

export function evaluateCalculation(raw: string): Calculation {
  const text = normalizeEntry(raw);
  const tokens = tokenize(text);
  if (tokens === null) return { kind: 'none' };
  if (tokens !== 'invalid') {
    let depth = 0;
    for (const t of tokens) depth += t.type === '(' ? 1 : t.type === ')' ? -1 : 0;
    const last = tokens[tokens.length - 1];
    if (depth > 0 || last.type === 'op' || last.type === '(') return { kind: 'incomplete' };
    const value = parse(tokens);
    if (value !== null) return { kind: 'value', value };
  }
  return { kind: 'invalid' };
}

/** A continuation typed after a result: "+5", "-5", "* by 5", "*بـ5". */
export function parseContinuation(raw: string): { op: '+' | '-' | '*' | '/'; operand: number } | null {
  const text = normalizeEntry(raw).trim();
  const match = /^([+\-*/])\s*(?:by\s*|بـ\s*|ب\s*)?(\d+(?:\.\d+)?|\.\d+)$/i.exec(text);
  if (!match) return null;
  return { op: match[1] as '+' | '-' | '*' | '/', operand: Number(match[2]) };
}

export function applyContinuation(base: number, raw: string): Calculation {
  const step = parseContinuation(raw);
  if (!step) return { kind: 'none' };
  let value: number;
  switch (step.op) {
    case '+':
      value = base + step.operand;
      break;
    case '-':
      value = base - step.operand;
      break;
    case '*':
      value = base * step.operand;
      break;
    default:
      if (step.operand === 0) return { kind: 'invalid' };
      value = base / step.operand;
  }
  return Number.isFinite(value) ? { kind: 'value', value } : { kind: 'invalid' };
}

export function formatCalculation(value: number, locale: Locale = currentLocale()): string {
  const rounded = Math.abs(value) < 1e21 ? Number(value.toFixed(10)) : value;
  return new Intl.NumberFormat(locale === 'ar' ? 'ar-EG' : 'en-US', { maximumFractionDigits: 6 }).format(rounded);
}
