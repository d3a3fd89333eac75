import { CheckoutCart } from './cart';
import {
  amountKeyInput,
  banknoteSuggestions,
  keypadInput,
  PaymentDialog,
  PrintKeyGuard,
  saleFailureKey,
  type CreditCustomer,
  type PrintOutcome,
} from './payment';
import { FakeServices } from './testing/fakeServices';
import { installScanner, ScanRouter } from './scanner';
import type { CartProduct } from './types';

const item = (id: string, price: number, over: Partial<CartProduct> = {}): CartProduct => ({
  id,
  sku: id,
  barcode: null,
  title: id,
  cost_price: 0,
  selling_price: price,
  tax_rate_bp: 0,
  stock_qty_milli: 0,
  unit: 'piece',
  ...over,
});

async function setup(customers: CreditCustomer[] = [], printOutcome: PrintOutcome = 'sent') {
  const services = new FakeServices();
  const cart = new CheckoutCart(services);
  cart.setContext('emp', 'shift');
  await cart.loadRecovery();
  const notes: string[] = [];
  const prints: [string, boolean][] = [];
  let chimes = 0;
  const dialog = new PaymentDialog({
    cart,
    uid: () => services.uid(),
    can: (p) => services.can(p),
    hasOpenShift: () => true,
    isRegisterMode: () => false,
    listCustomers: async () => customers,
    isCheckoutAttemptRecorded: (id) => services.isCheckoutAttemptRecorded(id),
    runPrintJob: async (saleId, print): Promise<PrintOutcome> => {
      prints.push([saleId, print]);
      return printOutcome;
    },
    notify: (_level, key) => notes.push(key),
    chime: () => (chimes += 1),
  });
  return { services, cart, dialog, notes, prints, chimes: () => chimes };
}

describe('tenders', () => {
  it.each([
    [3700, [4000, 5000, 10000, 20000]],
    [25000, [30000, 40000, 50000, 100000]],
    [8575, [10000, 20000, 30000, 40000]],
    [1250, [2000, 5000, 10000, 20000]],
  ])('banknotes for %i', (amount, expected) => {
    expect(banknoteSuggestions(amount)).toEqual(expected);
  });

  it('keeps the keypad text readable', () => {
    expect(['1', '2', '.', '.', '5', '0', '9'].reduce(keypadInput, '')).toBe('12.50');
    expect(keypadInput('12.5', 'backspace')).toBe('12.');
  });

  it.each([
    ['25.00', true, ['2', '5'], '25'],
    ['25.00', true, ['.', '5'], '.5'],
    ['25.00', true, ['backspace', '3'], '3'],
    ['25.00', true, ['x', '3', '0'], '30'],
    ['25.00', false, ['3'], '25.00'],
    ['25', false, ['3'], '253'],
    ['25.00', false, ['backspace'], '25.0'],
  ])('keypad on %s (filled in by the dialog: %s) after %j reads %s', (text, prefilled, keys, expected) => {
    let state = { text, prefilled };
    for (const key of keys) state = amountKeyInput(state.text, key, state.prefilled);
    expect(state.text).toBe(expected);
  });

  it('lets the first key replace the amount due it fills in, until the cashier types', async () => {
    const { cart, dialog } = await setup();
    cart.addProduct(item('a', 2500));
    dialog.openFor();
    expect([dialog.amountText, dialog.amountPrefilled]).toEqual(['25.00', true]);
    dialog.pressKey('3');
    dialog.pressKey('0');
    expect([dialog.amountText, dialog.amountPrefilled, dialog.change]).toEqual(['30', false, 500]);
    // Text typed into the field is the cashier's own, never selected over.
    dialog.selectMethod('card');
    expect([dialog.amountText, dialog.amountPrefilled]).toEqual(['', false]);
    dialog.selectMethod('cash');
    expect([dialog.amountText, dialog.amountPrefilled]).toEqual(['25.00', true]);
    dialog.setAmountText('25.0');
    expect([dialog.amountText, dialog.amountPrefilled]).toEqual(['25.0', false]);
    dialog.close();
    dialog.openFor();
    expect([dialog.amountText, dialog.amountPrefilled]).toEqual(['25.00', true]);
    // A partial tender leaves the field empty for the next one.
    dialog.setAmountText('10');
    dialog.recordCurrent();
    expect([dialog.amountText, dialog.amountPrefilled]).toEqual(['', false]);
    dialog.removeTender(0);
    expect([dialog.amountText, dialog.amountPrefilled]).toEqual(['25.00', true]);
  });

  it('records 85.75 paid with a 100 note as cash tendered 100 and change 14.25', async () => {
    const { cart, dialog, services } = await setup();
    cart.addProduct(item('a', 8575));
    dialog.openFor();
    expect(dialog.amountText).toBe('85.75');
    dialog.recordBanknote(10000);
    expect(dialog.tenders).toEqual([{ method: 'cash', amount: 8575, tendered: 10000 }]);
    expect(dialog.change).toBe(1425);
    expect(await dialog.complete(false)).toBe('done');
    const sale = [...services.sales.values()][0];
    expect(sale.input.payments).toEqual([{ method: 'cash', amount: 8575, tendered: 10000 }]);
    expect(cart.isEmpty).toBe(true);
    expect(dialog.open).toBe(false);
    expect(cart.editsLocked).toBe(false);
  });

  it('says once that no printer is set when every sale asks for its receipt', async () => {
    const { cart, dialog, notes } = await setup([], 'no_printer');
    for (let sale = 0; sale < 2; sale++) {
      cart.addProduct(item('a', 1250));
      dialog.openFor();
      dialog.recordExact();
      expect(await dialog.complete(true)).toBe('done');
      // The print runs after the sale; a macrotask later it has answered.
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(notes).toEqual(['checkoutui.noPrinterSet']);
    }
  });

  it('splits card 50.00 with reference Visa and cash for the rest', async () => {
    const { cart, dialog, services } = await setup();
    cart.addProduct(item('a', 12000));
    dialog.openFor();
    // A card tender always takes what remains, so the cash part is entered first.
    dialog.selectMethod('cash');
    dialog.setAmountText('70');
    dialog.recordCurrent();
    dialog.selectMethod('card');
    dialog.setReference('Visa');
    dialog.recordCurrent();
    await dialog.complete(true);
    expect([...services.sales.values()][0].input.payments).toEqual([
      { method: 'cash', amount: 7000, tendered: 7000 },
      { method: 'card', amount: 5000, reference: 'Visa' },
    ]);
  });

  it('refuses credit over the limit and credit without a customer', async () => {
    const customers = [
      { id: 'c0', name: 'No credit', phone: null, credit_limit: 0, balance: 0 },
      { id: 'c1', name: 'Good', phone: null, credit_limit: 10000, balance: -9000 },
    ];
    const { cart, dialog } = await setup(customers);
    cart.addProduct(item('a', 2000));
    dialog.openFor();
    dialog.selectMethod('credit');
    await dialog.loadCustomers();
    expect(dialog.recordCurrent()).toEqual({ ok: false, key: 'checkoutui.pay.sellToCustomer' });
    dialog.selectCustomer('c0');
    expect(dialog.recordCurrent()).toEqual({ ok: false, key: 'checkoutui.pay.creditExceeded' });
    dialog.selectCustomer('c1');
    // 9,000 owed plus 2,000 more is above the 10,000 limit.
    expect(dialog.creditOver).toBe(true);
  });

  it('refuses a cash entry of zero', async () => {
    const { cart, dialog } = await setup();
    cart.addProduct(item('a', 2000));
    dialog.openFor();
    dialog.setAmountText('0');
    expect(dialog.recordCurrent()).toEqual({ ok: false, key: 'checkoutui.pay.cashInvalid' });
  });
});

describe('refunds', () => {
  it('opens a return-only cart in refund mode and wants a customer for an account return', async () => {
    const { cart, dialog, services } = await setup([]);
    cart.addProduct(item('a', 2000), { isReturn: true });
    dialog.openFor();
    expect([dialog.refundMode, dialog.refundDue, dialog.amountText]).toEqual([true, 2000, '']);
    dialog.selectMethod('credit');
    await dialog.loadCustomers();
    expect(await dialog.complete(false)).toBe('refused');
    expect(dialog.error).toBe('checkoutui.pay.selectAccount');
    dialog.selectMethod('cash');
    expect(await dialog.complete(false)).toBe('done');
    expect(services.returns[0].paymentMethod).toBe('cash');
  });

  it('commits a mixed cart whose returns outweigh its sales with one negative cash tender', async () => {
    const { cart, dialog, services } = await setup();
    cart.addProduct(item('a', 1000));
    cart.addProduct(item('b', 3000), { isReturn: true });
    cart.setCustomer('someone');
    dialog.openFor();
    expect(dialog.refundMode).toBe(true);
    expect(dialog.method).toBe('cash');
    await dialog.complete(false);
    const sale = [...services.sales.values()][0].input;
    expect(sale.payments).toEqual([{ method: 'cash', amount: -2000 }]);
    expect(sale.customerId).toBeNull();
  });
});

describe('one attempt per cart', () => {
  it('returns the recorded receipt on the retry after a lost reply and records nothing new', async () => {
    const { cart, dialog, services } = await setup();
    cart.addProduct(item('a', 1500));
    dialog.openFor();
    services.failCommitAfterRecording = true;
    expect(await dialog.complete(false)).toBe('failed');
    expect(dialog.error).toBe('checkoutui.pay.saleFailed');
    expect(dialog.attempt?.pending).toBe(true);
    const attemptId = dialog.attempt!.id;
    // The cart stays locked while the attempt may be recorded, even with the dialog closed.
    dialog.close();
    expect(cart.addProduct(item('b', 100))).toBeNull();
    dialog.openFor();
    expect(dialog.attempt?.id).toBe(attemptId);
    expect(await dialog.complete(false)).toBe('done');
    expect(services.sales.size).toBe(1);
    expect(dialog.lastSale).toMatchObject({ saleId: attemptId, receiptNo: 1 });
  });

  it('makes a new attempt once the cart changed and the failed attempt was not recorded', async () => {
    const { cart, dialog, services } = await setup();
    cart.addProduct(item('a', 1500));
    dialog.openFor();
    const first = dialog.attempt!.id;
    dialog.close();
    dialog.openFor();
    expect(dialog.attempt!.id).toBe(first);
    dialog.close();
    cart.addProduct(item('b', 100));
    dialog.openFor();
    expect(dialog.attempt!.id).not.toBe(first);
    dialog.setAmountText('16');
    services.gate = Promise.reject(new Error('write failed'));
    services.gate.catch(() => undefined);
    expect(await dialog.complete(false)).toBe('failed');
    expect(dialog.attempt?.pending).toBe(false);
    services.gate = null;
  });

  it.each([
    ['There is not enough stock for Milk', false, 'checkoutui.pay.stockChanged'],
    ['Credit Limit exceeded for customer', false, 'checkoutui.pay.creditExceeded'],
    ['Stock, price or tax changed. Refresh the cart before checkout.', true, 'checkoutui.pay.refreshCart'],
    ['Stock, price or tax changed. Refresh the cart before checkout.', false, 'checkoutui.pay.saleFailed'],
  ])('maps "%s" (register %s)', (text, register, key) => {
    expect(saleFailureKey(new Error(text), register)).toBe(key);
  });
});

describe('the P key', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('completes 70 ms after P alone, never inside a burst', () => {
    let fired = 0;
    const guard = new PrintKeyGuard(() => (fired += 1));
    for (const key of ['1', 'P', '3', '4']) {
      guard.key(key);
      vi.advanceTimersByTime(10);
    }
    vi.advanceTimersByTime(100);
    expect(fired).toBe(0);
    guard.key('p');
    vi.advanceTimersByTime(70);
    expect(fired).toBe(1);
  });

  // The window as the page has it: the scanner listening first in the capture
  // phase, the dialog hearing a key only when nothing stopped it on the way.
  function keyboard(focusTag: string) {
    const win = Object.assign(new EventTarget(), { document: { activeElement: { tagName: focusTag } } });
    let now = 0;
    installScanner(win as unknown as Window, new ScanRouter(), () => now);
    let fired = 0;
    const guard = new PrintKeyGuard(() => (fired += 1));
    guard.watch(win);
    const press = (key: string) => {
      const event = Object.assign(new Event('keydown', { cancelable: true }), { key });
      win.dispatchEvent(event);
      if (!event.cancelBubble) guard.key(key);
    };
    return {
      type(keys: string[], gapMs: number) {
        for (const key of keys) {
          press(key);
          now += gapMs;
          vi.advanceTimersByTime(gapMs);
        }
      },
      fired: () => fired,
    };
  }

  it.each(['BUTTON', 'DIV'])('never completes from a scan that starts with P, focus on a %s', (tag) => {
    const keys = keyboard(tag);
    keys.type([...'P0012345678', 'Enter'], 8);
    vi.advanceTimersByTime(500);
    expect(keys.fired()).toBe(0);
    // The key pressed alone still prints.
    keys.type(['p'], 100);
    vi.advanceTimersByTime(100);
    expect(keys.fired()).toBe(1);
  });
});
