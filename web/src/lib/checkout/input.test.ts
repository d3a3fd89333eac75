import { applyContinuation, evaluateCalculation, formatCalculation } from './calculator';
import { CheckoutCart } from './cart';
import { CheckoutInput, type Feedback } from './input';
import { comboOf, EscapeTracker, resolveCheckoutShortcut, type ShortcutState } from './keys';
import { toggleMode, SALE_MODE, afterLineAdded, effectiveMode } from './modes';
import { parsePaletteTerm } from './palette';
import { ean13CheckDigit, parseScaleBarcode } from './scale';
import { buildScanMaps, ScanCatalog } from './scanCatalog';
import { ScanBurstDetector, ScanRouter, installScanner } from './scanner';
import { DebouncedSearch, moveHighlight, rankSearch, type SearchAnswer } from './search';
import { parseMultiplier, parseQuantityText, parseMoneyText } from './text';
import { FakeServices } from './testing/fakeServices';
import { testProduct } from './testing/products';
import type { CartProduct } from './types';

function product(id: string, overrides: Partial<CartProduct> = {}): CartProduct {
  return testProduct(id, { barcode: null, active: 1, deleted_at: null, ...overrides });
}

/** Feeds keys to the detector at the times a fake clock gives, as a scanner or a person would. */
function typeKeys(
  detector: ScanBurstDetector,
  keys: string[],
  gapMs: number,
  focus = { editable: false, input: false },
  target = false,
) {
  const codes: string[] = [];
  const swallowed: string[] = [];
  for (const key of keys) {
    vi.advanceTimersByTime(gapMs);
    const decision = detector.handle({ key }, Date.now(), focus, target);
    if (decision.code) codes.push(decision.code);
    if (decision.swallow) swallowed.push(key);
  }
  return { codes, swallowed };
}

describe('scanner bursts versus typing', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const code = '622100000012'.split('');

  it('turns 12 characters 10 ms apart and a quick Enter into one code, swallowing all but the first', () => {
    const { codes, swallowed } = typeKeys(new ScanBurstDetector(), [...code, 'Enter'], 10);
    expect(codes).toEqual(['622100000012']);
    expect(swallowed).toHaveLength(12);
  });

  it.each([
    ['keys 100 ms apart', [...code, 'Enter'], 100],
    ['a burst of three characters', ['1', '2', '3', 'Enter'], 10],
  ])('does not take %s for a scan', (_name, keys, gap) => {
    expect(typeKeys(new ScanBurstDetector(), keys, gap).codes).toEqual([]);
  });

  it('gives up when Enter comes late or the burst runs past 560 ms', () => {
    const detector = new ScanBurstDetector();
    typeKeys(detector, code, 10);
    vi.advanceTimersByTime(50);
    expect(
      detector.handle({ key: 'Enter' }, Date.now(), { editable: false, input: false }, false).code,
    ).toBeUndefined();
    const long = Array.from({ length: 70 }, (_, i) => String(i % 10));
    expect(typeKeys(detector, [...long, 'Enter'], 9).codes).toEqual(['0123456789'.repeat(7).slice(63)]);
  });

  it('leaves keys to a focused field unless a dialog made itself the scan target', () => {
    const field = { editable: true, input: true };
    expect(typeKeys(new ScanBurstDetector(), [...code, 'Enter'], 10, field, false).codes).toEqual([]);
    const detector = new ScanBurstDetector();
    const result = typeKeys(detector, [...code, 'Enter'], 10, field, true);
    expect(result.codes).toEqual(['622100000012']);
    // The characters still reach the field; it is put back when the code is emitted.
    expect(result.swallowed).toEqual(['Enter']);
  });

  it('never swallows the keys of a PIN typed fast into a password field', () => {
    // The window's key listener as the page binds it, over a focused field of each kind.
    for (const type of ['password', 'text', 'search']) {
      let listener: ((event: KeyboardEvent) => void) | null = null;
      const win = {
        document: { activeElement: { tagName: 'INPUT', type } },
        addEventListener: (_name: string, fn: (event: KeyboardEvent) => void) => (listener = fn),
        removeEventListener: () => undefined,
      } as unknown as Window;
      let now = 0;
      const router = new ScanRouter();
      const scanned: string[] = [];
      router.listen((c) => scanned.push(c));
      const remove = installScanner(win, router, () => now);
      const swallowed: string[] = [];
      for (const key of [...'482915', 'Enter']) {
        now += 20;
        listener!({
          key,
          preventDefault: () => swallowed.push(key),
          stopPropagation: () => undefined,
        } as unknown as KeyboardEvent);
      }
      remove();
      expect(swallowed, type).toEqual([]);
      expect(scanned, type).toEqual([]);
    }
  });

  it('resets on modifier keys and on other keys', () => {
    const detector = new ScanBurstDetector();
    typeKeys(detector, ['1', '2', '3'], 10);
    detector.handle({ key: 'k', ctrlKey: true }, Date.now(), { editable: false, input: false }, false);
    expect(typeKeys(detector, ['4', 'Enter'], 10).codes).toEqual([]);
    typeKeys(detector, ['1', '2', '3', '4'], 10);
    typeKeys(detector, ['Shift'], 5);
    expect(typeKeys(detector, ['Enter'], 5).codes).toEqual([]);
  });

  it('routes a code to the scan target when it takes it, else to the listeners', () => {
    const router = new ScanRouter();
    const heard: string[] = [];
    router.listen((c) => heard.push(`page:${c}`));
    const release = router.setTarget((c) => c.startsWith('9'));
    router.emit('9999');
    router.emit('1234');
    release();
    router.emit('9998');
    expect(heard).toEqual(['page:1234', 'page:9998']);
  });
});

describe('weighed barcodes', () => {
  const withCheck = (first12: string) => first12 + ean13CheckDigit(first12);

  it('reads prefix 20, item 00001 and 1.250 kg from the code ending in check digit 5', () => {
    expect(withCheck('200000101250')).toBe('2000001012505');
    expect(parseScaleBarcode('2000001012505')).toEqual({
      prefix: '20',
      itemCode: '00001',
      weightMilli: 1250,
      key: '20:00001',
    });
    expect(parseScaleBarcode('٢٠٠٠٠٠١٠١٢٥٠٥')).toMatchObject({ weightMilli: 1250 });
  });

  it.each([
    ['a wrong check digit', '2000001012504'],
    ['prefix 22', withCheck('220000101250')],
    ['a weight of zero', withCheck('210000100000')],
    ['12 digits', '200000101250'],
    ['letters', '20000010125a5'],
  ])('is not a scale code with %s', (_name, code) => {
    expect(parseScaleBarcode(code)).toBeNull();
  });

  /** A catalogue source whose answers the test gives, one per build, in any order. */
  function heldSource() {
    const answers: ((list: CartProduct[]) => void)[] = [];
    const source = {
      listScanCatalogue: () =>
        new Promise<{ products: CartProduct[]; aliases: { product_id: string; barcode: string }[] }>((resolve) =>
          answers.push((products) =>
            resolve({
              products,
              aliases: products.flatMap((p) => (p.barcodes ?? []).map((barcode) => ({ product_id: p.id, barcode }))),
            }),
          ),
        ),
    };
    return { answers, source };
  }

  it('keeps only the newest build', async () => {
    const { answers, source } = heldSource();
    const catalog = new ScanCatalog(source);
    const older = catalog.rebuild();
    const newer = catalog.rebuild();
    answers[1]([product('new', { barcode: '222', barcodes: ['333'] })]);
    answers[0]([product('old', { barcode: '111' })]);
    expect([await older, await newer]).toEqual([false, true]);
    expect(['111', '222', '333'].map((c) => catalog.lookupBarcode(c)?.id ?? null)).toEqual([null, 'new', 'new']);
  });

  it('holds scans up for a rebuild, not for a background refresh unless it superseded one', async () => {
    const { answers, source } = heldSource();
    const catalog = new ScanCatalog(source);
    // A refresh alone: scans go ahead on the maps there are.
    const quiet = catalog.refresh();
    expect(catalog.pending()).toBeNull();
    // A rebuild (a change made here) is waited for; a refresh asked while it
    // runs replaces it, and is then what a scan waits for.
    const rebuilt = catalog.rebuild();
    expect(catalog.pending()).toBe(rebuilt);
    const replacing = catalog.refresh();
    expect(catalog.pending()).toBe(replacing);
    // join: the build running serves, and the source is not asked again.
    expect(catalog.refresh({ join: true })).toBe(replacing);
    expect(answers).toHaveLength(3);
    answers[2]([product('p', { barcode: '111' })]);
    answers[0]([]);
    answers[1]([]);
    expect([await quiet, await rebuilt, await replacing]).toEqual([false, false, true]);
    expect(catalog.pending()).toBeNull();
    expect(catalog.lookupBarcode('111')?.id).toBe('p');
  });

  it('hands inventory pages the SKU of a known barcode or scale label, else the code itself', async () => {
    const catalog = new ScanCatalog({
      listScanCatalogue: async () => ({
        products: [
          product('a', { sku: 'A-1', barcode: '111' }),
          product('w', { sku: 'W-1', scale_prefix: '21', scale_code: '00042' }),
        ],
        aliases: [],
      }),
    });
    await catalog.rebuild();
    // 21 / item 00042 / 0.500 kg, check digit 6.
    expect([
      catalog.inventoryCode('111'),
      catalog.inventoryCode('2100042005006'),
      catalog.inventoryCode(' 999 '),
    ]).toEqual(['A-1', 'W-1', '999']);
  });

  it('lets an additional barcode win over an equal primary barcode of another product', () => {
    const a = product('a', { barcode: '111' });
    const b = product('b', { barcode: '222', scale_prefix: '20', scale_code: '00001' });
    const maps = buildScanMaps([a, b], [{ product_id: 'b', barcode: '111' }]);
    expect(maps.byBarcode.get('111')?.id).toBe('b');
    expect(maps.byScale.get('20:00001')?.id).toBe('b');
  });
});

describe('typed amounts, quantities and multipliers', () => {
  it.each([
    ['3*', 3],
    ['٣*', 3],
    ['999*', 999],
    ['1*', null],
    ['1000*', null],
    ['3', null],
  ])('multiplier %s', (text, expected) => {
    expect(parseMultiplier(text)).toBe(expected);
  });

  it.each([
    ['1.250', true, 1250],
    ['١٫٥', true, 1500],
    ['2', false, 2000],
    ['1.5', false, null],
    ['0', true, null],
    ['-1', true, null],
    ['1.2345', true, null],
  ] as const)('quantity %s (weighed %s)', (text, weighed, expected) => {
    expect(parseQuantityText(text, weighed)).toBe(expected);
  });

  it.each([
    ['85.75', 8575],
    ['-0.5', -50],
    ['١٠٠', 10000],
    ['1.234', null],
    ['abc', null],
    ['.', null],
  ])('money %s', (text, expected) => {
    expect(parseMoneyText(text)).toBe(expected);
  });
});

describe('calculator', () => {
  it.each([
    ['(12+3)*2', { kind: 'value', value: 30 }],
    ['-(2+3)*-2', { kind: 'value', value: 10 }],
    ['12/0', { kind: 'invalid' }],
    ['(12+3', { kind: 'incomplete' }],
    ['12+', { kind: 'incomplete' }],
    ['1.2.3+1', { kind: 'invalid' }],
    ['.+1', { kind: 'invalid' }],
    ['12)+3', { kind: 'invalid' }],
    ['1234', { kind: 'none' }],
    ['milk+1', { kind: 'none' }],
    ['1+' + '1'.repeat(80), { kind: 'none' }],
  ])('%s', (text, expected) => {
    expect(evaluateCalculation(text)).toEqual(expected);
  });

  it('continues from a result and shows at most six decimals in the locale digits', () => {
    expect(applyContinuation(30, '* by 5')).toEqual({ kind: 'value', value: 150 });
    expect(applyContinuation(30, '*بـ2')).toEqual({ kind: 'value', value: 60 });
    expect(applyContinuation(30, '/0')).toEqual({ kind: 'invalid' });
    expect(formatCalculation(0.1 + 0.2, 'en')).toBe('0.3');
    expect(formatCalculation(2 / 3, 'en')).toBe('0.666667');
    expect(formatCalculation(30, 'ar')).toBe('٣٠');
  });
});

describe('unified search', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('puts exact codes and phones first and labels each match', () => {
    const milk = product('m', { title: 'Milk 1L', barcode: '6221', sku: 'MLK' });
    const exact = product('x', { title: 'Other', barcode: '1234', sku: 'X' });
    const outcome = rankSearch('1234', [milk, exact], [{ id: 'c', name: 'Ali', phone: '01001234567' }]);
    expect(outcome.results.map((r) => [r.kind, r.match, r.exact])).toEqual([
      ['product', 'barcode', true],
      ['product', 'similar', false],
      ['customer', 'phone', false],
    ]);
  });

  it('turns arithmetic into a calculation and a bare multiplier into nothing', () => {
    expect(rankSearch('(12+3)*2', [product('a')], []).calculation).toEqual({ kind: 'value', value: 30 });
    expect(rankSearch('3*', [product('a')], [])).toEqual({ results: [], calculation: null });
  });

  it('searches 150 ms after the last key, stops an older search and drops its answer', async () => {
    const answers: SearchAnswer[] = [];
    let releaseSlow!: () => void;
    const slow = new Promise<void>((r) => (releaseSlow = r));
    const searched: string[] = [];
    const signals = new Map<string, AbortSignal>();
    const search = new DebouncedSearch(
      {
        async searchProducts(term, _limit, signal) {
          searched.push(term);
          signals.set(term, signal);
          if (term === 'mi') await slow;
          return [product(term)];
        },
        async searchCustomers() {
          return [];
        },
      },
      (a) => answers.push(a),
    );
    search.input('m');
    vi.advanceTimersByTime(100);
    search.input('mi');
    vi.advanceTimersByTime(150);
    search.input('mil');
    vi.advanceTimersByTime(150);
    await vi.runAllTimersAsync();
    releaseSlow();
    await vi.runAllTimersAsync();
    expect(searched).toEqual(['mi', 'mil']);
    expect(answers.map((a) => a.term)).toEqual(['mil']);
    // The newer keystroke told the older search to stop; the newest ran to its end.
    expect(signals.get('mi')?.aborted).toBe(true);
    expect(signals.get('mil')?.aborted).toBe(false);
    search.input('milk');
    search.cancel();
    await vi.runAllTimersAsync();
    expect(searched).toEqual(['mi', 'mil']);
  });

  it('wraps the highlight', () => {
    expect(moveHighlight(-1, 3, 1)).toBe(0);
    expect(moveHighlight(2, 3, 1)).toBe(0);
    expect(moveHighlight(0, 3, -1)).toBe(2);
    expect(moveHighlight(0, 0, 1)).toBe(-1);
  });
});

describe('shortcuts and palette', () => {
  const state = (over: Partial<ShortcutState> = {}): ShortcutState => ({
    can: () => true,
    dialogOpen: false,
    focusInInput: false,
    focusInNavigation: false,
    cartEmpty: false,
    returnOnly: false,
    selectedLineIsReturn: false,
    hasShift: true,
    undoAvailable: true,
    recoveryPending: false,
    ...over,
  });

  it('names keys by their physical position', () => {
    expect(comboOf({ key: 'ن', code: 'KeyK', ctrlKey: true })).toBe('ctrl+k');
    expect(comboOf({ key: 'F5', code: 'F5', shiftKey: true })).toBe('shift+f5');
    expect(comboOf({ key: 'Z', code: 'KeyZ', ctrlKey: true, shiftKey: true })).toBe('ctrl+z');
  });

  it.each([
    ['f12', {}, 'tender'],
    ['f12', { cartEmpty: true }, null],
    ['enter', { focusInInput: true }, null],
    ['f7', { can: (p: string) => p !== 'refund_sale' }, null],
    ['delete', { selectedLineIsReturn: true, can: (p: string) => p !== 'void_item' }, 'removeLine'],
    ['delete', { can: (p: string) => p !== 'void_item' }, null],
    ['f3', { returnOnly: true }, null],
    ['ctrl+z', { recoveryPending: true }, null],
    ['f8', { hasShift: false }, null],
    ['f9', { dialogOpen: true }, null],
  ] as const)('%s with %o', (combo, over, expected) => {
    expect(resolveCheckoutShortcut(combo, state(over as Partial<ShortcutState>))).toBe(expected);
  });

  it('asks to cancel only on a second Esc within 700 ms', () => {
    const esc = new EscapeTracker();
    expect(esc.press(0)).toBe(false);
    expect(esc.press(800)).toBe(false);
    expect(esc.press(1400)).toBe(true);
    expect(esc.press(1500)).toBe(false);
  });

  it.each([
    ['return #1042', { kind: 'returnSearch', term: '1042' }],
    ['refund 1042', { kind: 'returnSearch', term: '1042' }],
    ['3 milk', { kind: 'quantity', count: 3, term: 'milk' }],
    ['1000 milk', { kind: 'general', term: '1000 milk' }],
    ['m', null],
  ])('palette %s', (text, expected) => {
    expect(parsePaletteTerm(text)).toEqual(expected);
  });

  it('ends one-line modes after a line and keeps sticky ones', () => {
    let modes = toggleMode(SALE_MODE, 'quantity', false);
    modes = toggleMode(modes, 'return', true);
    expect(effectiveMode(modes)).toBe('both');
    modes = afterLineAdded(modes);
    expect(modes).toEqual({ quantity: 'off', return: 'sticky' });
    expect(toggleMode(modes, 'return', true).return).toBe('off');
  });
});

describe('scans into the cart', () => {
  async function setup(catalogPending?: () => Promise<unknown> | null) {
    const services = new FakeServices();
    const cart = new CheckoutCart(services);
    cart.setContext('emp', 'shift');
    await cart.loadRecovery();
    const piece = product('p', { barcode: '6221000000012' });
    const weighed = product('w', { unit: 'kg', scale_prefix: '20', scale_code: '00001', selling_price: 4000 });
    const maps = buildScanMaps([piece, weighed], []);
    const feedback: Feedback[] = [];
    const unmatched: string[] = [];
    const added: [string, boolean][] = [];
    let stamp = 'emp/shift/checkout/';
    const catalogue = new Map([piece, weighed].map((p) => [p.id, p]));
    const input = new CheckoutInput({
      cart,
      lookupBarcode: (c) => maps.byBarcode.get(c) ?? null,
      lookupScale: (k) => maps.byScale.get(k) ?? null,
      getProduct: async (id) => catalogue.get(id) ?? null,
      findByBarcode: async (c) => maps.byBarcode.get(c) ?? null,
      findBySku: async (s) => [...catalogue.values()].find((p) => p.sku === s) ?? null,
      recordUnmatchedBarcode: async (c) => void unmatched.push(c),
      catalogPending,
      can: (p) => services.can(p),
      checkoutReady: () => true,
      contextStamp: () => stamp,
      feedback: (f) => feedback.push(f),
      lineAdded: (id, open) => added.push([id, open]),
    });
    return { services, cart, input, feedback, unmatched, added, catalogue, maps, setStamp: (s: string) => (stamp = s) };
  }

  it('adds 3 units after "3*", a weighed label as its own weight line, and merges repeat scans', async () => {
    const { cart, input } = await setup();
    expect(await input.submitSearch('3*')).toBe('multiplier');
    expect(await input.handleScan('6221000000012')).toBe('added');
    expect(await input.handleScan('6221000000012')).toBe('added');
    expect(await input.handleScan('2000001012505')).toBe('added');
    expect(cart.lines.map((l) => [l.productId, l.qtyMilli, l.isWeightLine])).toEqual([
      ['p', 4000, false],
      ['w', 1250, true],
    ]);
    expect(cart.totals.subtotal).toBe(4 * 500 + 5000);
  });

  it('waits for a catalogue build still running before it resolves a scan', async () => {
    // The product exists, but the maps only learn of it when the build ends.
    let finish!: () => void;
    let pending: Promise<unknown> | null = new Promise<void>((resolve) => (finish = resolve));
    const { cart, input, unmatched, maps } = await setup(() => pending);
    const piece = maps.byBarcode.get('6221000000012')!;
    maps.byBarcode.delete('6221000000012');
    const scanned = input.handleScan('6221000000012');
    maps.byBarcode.set('6221000000012', piece);
    pending = null;
    finish();
    expect(await scanned).toBe('added');
    expect(cart.lines.map((l) => l.productId)).toEqual(['p']);
    expect(unmatched).toEqual([]);
  });

  it('looks up a label with a wrong check digit as an ordinary barcode and queues it once', async () => {
    const { input, unmatched, feedback } = await setup();
    expect(await input.handleScan('2000001012504')).toBe('miss');
    expect(unmatched).toEqual(['2000001012504']);
    expect(feedback).toContainEqual({ kind: 'toast', level: 'info', key: 'checkoutui.barcodeQueued' });
    expect(feedback).toContainEqual({ kind: 'sound', tone: 'error' });
  });

  it('ignores a scan in return mode without refund_sale, and one whose context moved while queued', async () => {
    const { services, cart, input, setStamp } = await setup();
    services.permissions.delete('refund_sale');
    input.setModes(toggleMode(SALE_MODE, 'return', false));
    expect(await input.handleScan('6221000000012')).toBe('ignored');
    input.setModes(SALE_MODE);
    const first = input.handleScan('6221000000012');
    const second = input.handleScan('6221000000012');
    setStamp('other-user');
    expect([await first, await second]).toEqual(['ignored', 'ignored']);
    expect(cart.isEmpty).toBe(true);
  });

  it('opens the quantity field in quantity mode and reports a stock limit', async () => {
    const { services, input, added, feedback, cart } = await setup();
    services.settings.set('allow_negative_stock', '0');
    services.stock.set('p', 2000);
    input.setModes(toggleMode(SALE_MODE, 'quantity', false));
    input.setMultiplier(5);
    expect(await input.handleScan('6221000000012')).toBe('added');
    expect(added).toEqual([[cart.lines[0].id, true]]);
    expect(cart.lines[0].qtyMilli).toBe(2000);
    expect(feedback).toContainEqual({
      kind: 'toast',
      level: 'warning',
      key: 'checkoutui.stockLimitedAdd',
      values: { count: 2, unit: 'unit.piece' },
    });
    expect(input.modes.quantity).toBe('off');
    expect(input.multiplier).toBe(1);
  });

  it('finds a typed SKU and reports an unknown one', async () => {
    const { input, cart } = await setup();
    expect(await input.submitSearch('SKU-p')).toBe('added');
    expect(await input.submitSearch('nothing')).toBe('not-found');
    expect(cart.lines).toHaveLength(1);
  });

  it('takes a code that reads as arithmetic as its product first, and calculates only when nothing matches', async () => {
    const { input, cart, catalogue, feedback } = await setup();
    catalogue.set('hyphen', product('hyphen', { sku: '10-20' }));
    catalogue.set('slash', product('slash', { sku: '4/2' }));
    expect(await input.submitSearch('10-20')).toBe('added');
    expect(await input.submitSearch('4/2')).toBe('added');
    expect(cart.lines.map((l) => l.productId)).toEqual(['hyphen', 'slash']);
    feedback.length = 0;
    expect(await input.submitSearch('12+3')).toBe('calculation');
    expect(feedback).toEqual([]);
    // Not a value: an ordinary miss.
    expect(await input.submitSearch('12/0')).toBe('not-found');
    expect(cart.lines).toHaveLength(2);
  });
});
