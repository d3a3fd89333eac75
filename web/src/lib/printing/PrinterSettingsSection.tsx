// The printer section of the settings screen. Every field saves as soon as
// it changes; the test print and the drawer test report how they went.
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../i18n';
import { toast } from '../i18n/toast';
import { decodeBase64Strict } from '../domain/base64';
import { parseReceiptLogo, type ReceiptLogo } from '../domain/receiptLogo';
import { LOGO_REFUSAL_KEYS, prepareReceiptLogo } from './logo';
import {
  canTestDrawer,
  codepageOptions,
  loadPrinterSettingsForm,
  runDrawerTest,
  runTestPrint,
  savePrinterSettings,
  type PrinterSettingsForm,
} from './printerSettings';

async function save(changes: Partial<PrinterSettingsForm>): Promise<void> {
  try {
    await savePrinterSettings(changes);
  } catch (error) {
    toast.error(error instanceof Error ? error.message : String(error));
  }
}

function LogoPreview({ logo }: { logo: ReceiptLogo }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const ctx = canvas.current?.getContext('2d');
    const bytes = decodeBase64Strict(logo.data_base64);
    if (!ctx || !bytes) return;
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, logo.width, logo.height);
    ctx.fillStyle = '#000';
    const stride = logo.width / 8;
    for (let y = 0; y < logo.height; y++) {
      for (let x = 0; x < logo.width; x++) {
        if (bytes[y * stride + (x >> 3)] & (0x80 >> (x & 7))) ctx.fillRect(x, y, 1, 1);
      }
    }
  }, [logo]);
  return <canvas ref={canvas} width={logo.width} height={logo.height} />;
}

export function PrinterSettingsSection() {
  const [form, setForm] = useState<PrinterSettingsForm | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    void loadPrinterSettingsForm().then(setForm, () => setForm(null));
  }, []);

  if (!form) return null;

  const change = (changes: Partial<PrinterSettingsForm>) => {
    setForm({ ...form, ...changes });
    void save(changes);
  };

  const test = async (run: () => Promise<{ ok: boolean; message: string }>) => {
    setBusy(true);
    try {
      const outcome = await run();
      if (outcome.ok) toast.success(outcome.message);
      else toast.error(outcome.message);
    } finally {
      setBusy(false);
    }
  };

  const chooseLogo = async (file: File | undefined) => {
    if (!file) return;
    const result = await prepareReceiptLogo(file);
    if (typeof result === 'string') {
      toast.error({ key: LOGO_REFUSAL_KEYS[result] });
      return;
    }
    change({ receipt_logo: JSON.stringify(result) });
  };

  const logo = parseReceiptLogo(form.receipt_logo);

  return (
    <section class="settings-printer">
      <h3>{t('settings.printer')}</h3>
      <label>
        {t('settings.printerTarget')}
        <input
          value={form.printer_target}
          onInput={(e) => setForm({ ...form, printer_target: (e.target as HTMLInputElement).value })}
          onBlur={(e) => void save({ printer_target: (e.target as HTMLInputElement).value.trim() })}
        />
        <small>{t('settings.printerTargetHint')}</small>
      </label>
      <label>
        {t('settings.paper')}
        <select value={form.paper_mm} onChange={(e) => change({ paper_mm: (e.target as HTMLSelectElement).value === '58' ? '58' : '80' })}>
          <option value="80">80 mm</option>
          <option value="58">58 mm</option>
        </select>
      </label>
      <label>
        {t('settings.codepage')}
        <select value={form.receipt_codepage} onChange={(e) => change({ receipt_codepage: (e.target as HTMLSelectElement).value })}>
          {codepageOptions().map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </label>
      <label>
        <input type="checkbox" checked={form.receipt_rtl} onChange={(e) => change({ receipt_rtl: (e.target as HTMLInputElement).checked })} />
        {t('settings.rtl')}
      </label>
      <label>
        <input
          type="checkbox"
          checked={form.auto_print_receipt}
          onChange={(e) => change({ auto_print_receipt: (e.target as HTMLInputElement).checked })}
        />
        {t('settings.autoPrintReceipt')}
      </label>
      <label>
        {t('settings.receiptFooter')}
        <input
          value={form.receipt_footer}
          onInput={(e) => setForm({ ...form, receipt_footer: (e.target as HTMLInputElement).value })}
          onBlur={(e) => void save({ receipt_footer: (e.target as HTMLInputElement).value })}
        />
      </label>
      <label>
        {t('settings.receiptLogo')}
        <small>{t('settings.receiptLogoHint')}</small>
        <input type="file" accept="image/png,image/jpeg" onChange={(e) => void chooseLogo((e.target as HTMLInputElement).files?.[0])} />
        {logo ? (
          <span aria-label={t('settings.receiptLogoPreview')}>
            <LogoPreview logo={logo} />
          </span>
        ) : null}
      </label>
      <button
        type="button"
        disabled={busy}
        onClick={() =>
          void test(async () => (form.printer_target.trim() === '' ? { ok: false, message: t('settings.testPrintFailed') } : runTestPrint()))
        }
      >
        {t('settings.testPrint')}
      </button>
      {canTestDrawer() ? (
        <button
          type="button"
          disabled={busy}
          onClick={() =>
            void test(async () =>
              form.printer_target.trim() === '' ? { ok: false, message: t('settings.testDrawerFailed') } : runDrawerTest(),
            )
          }
        >
          {t('settings.testDrawer')}
        </button>
      ) : null}
    </section>
  );
}
