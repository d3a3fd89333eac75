// The receipt's terms: the supplier (a known one picked from the list as the
// name is typed, with its account), the supplier's reference and a note.
import { t } from '../../lib/i18n';
import { Amount, Message, Sep } from '../../ui/bidi';
import { filterSuppliers, supplierAccount } from './receiveForm';
import type { ReceiveStockController } from './receiveStockLogic';
import { inputValue } from './receiveParts';

export function SupplierSection(props: {
  c: ReceiveStockController;
  refresh(): void;
  editable: boolean;
  supplierOpen: boolean;
  setSupplierOpen(open: boolean): void;
}) {
  const { c, refresh, editable, supplierOpen, setSupplierOpen } = props;
  const form = c.form;
  const account = supplierAccount(c.balances.find((row) => row.id === form.supplierId));
  const supplierMatches = supplierOpen && editable ? filterSuppliers(c.suppliers, form.supplierName) : [];
  return (
    <section class="inv-panel rs-supplier">
      <div class="rs-supplier-pick">
        <label class="inv-field rs-supplier-field">
          {t('inventory.supplier')}
          <input
            id="rs-supplier"
            autoComplete="off"
            placeholder={t('inventory.supplierPlaceholder')}
            disabled={!editable}
            value={form.supplierName}
            onFocus={() => setSupplierOpen(true)}
            onBlur={() => setSupplierOpen(false)}
            onInput={(e) => {
              c.typeSupplier(inputValue(e));
              setSupplierOpen(true);
              refresh();
            }}
          />
        </label>
        {supplierMatches.length > 0 && (
          <ul class="rs-supplier-list" id="rs-supplier-list">
            {supplierMatches.map((supplier) => (
              <li key={supplier.id}>
                <button
                  type="button"
                  data-supplier={supplier.id}
                  onMouseDown={(e) => e.preventDefault()}
                  onClick={() => {
                    c.chooseSupplier(supplier);
                    setSupplierOpen(false);
                    refresh();
                  }}
                >
                  {supplier.name}
                </button>
              </li>
            ))}
          </ul>
        )}
        <p class="rs-account" id="rs-account">
          {form.supplierId === '' ? (
            form.supplierName.trim() !== '' && <span class="inv-status muted">{t('inventory.supplierManual')}</span>
          ) : (
            <>
              <span class="inv-status info">{t('inventory.supplierRecord')}</span>
              {account && (
                <span>
                  {t(account.key)}
                  {account.amount > 0 && (
                    <>
                      {' '}
                      <Amount minor={account.amount} />
                    </>
                  )}
                  {account.overdue > 0 && (
                    <>
                      <Sep />
                      <Message k="receive.overdue" values={{ amount: <Amount minor={account.overdue} /> }} />
                    </>
                  )}
                </span>
              )}
            </>
          )}
        </p>
      </div>
      <label class="inv-field">
        {t('inventory.supplierReference')}
        <input
          id="rs-reference"
          placeholder={t('inventory.supplierReferencePlaceholder')}
          disabled={!editable}
          value={form.reference}
          onInput={(e) => {
            c.edit({ reference: inputValue(e) });
            refresh();
          }}
        />
      </label>
      <label class="inv-field">
        {t('receive.note')}
        <input
          id="rs-note"
          disabled={!editable}
          value={form.note}
          onInput={(e) => {
            c.edit({ note: inputValue(e) });
            refresh();
          }}
        />
      </label>
    </section>
  );
}
