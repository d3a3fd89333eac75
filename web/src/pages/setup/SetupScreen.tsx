// First-run setup: shown while the shop has no employee yet.
import { useMemo, useState } from 'preact/hooks';
import { hasMessage, t } from '../../lib/i18n';
import { Message } from '../../ui/bidi';
import { createSetupController, type SetupDeps, type SetupField, type SetupState } from './setupController';

const FIELDS: { field: SetupField; labelKey: string; type: string; hintKey?: string }[] = [
  { field: 'storeName', labelKey: 'settings.storeName', type: 'text' },
  { field: 'adminName', labelKey: 'setup.adminName', type: 'text' },
  { field: 'email', labelKey: 'setup.email', type: 'email', hintKey: 'setup.emailHint' },
  { field: 'pin', labelKey: 'setup.pin', type: 'password' },
  { field: 'pinConfirm', labelKey: 'setup.pinConfirm', type: 'password' },
];

export function SetupScreen({ deps }: { deps: SetupDeps }) {
  const [state, setState] = useState<SetupState | null>(null);
  const controller = useMemo(() => createSetupController(deps, setState), []);
  const view = state ?? controller.state;
  return (
    <main class="setup-screen" id="setup-screen" aria-busy={view.busy}>
      <h1>{t('app.name')}</h1>
      <p class="setup-subtitle">{t('setup.subtitle')}</p>
      <form
        class="setup-form"
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          void controller.submit();
        }}
      >
        {FIELDS.map(({ field, labelKey, type, hintKey }) => {
          const pinField = field === 'pin' || field === 'pinConfirm';
          const error = view.errors[field];
          return (
            <div class={`setup-field${error ? ' has-error' : ''}`} key={field}>
              <label for={`setup-${field}`}>{`${t(labelKey)} *`}</label>
              <input
                id={`setup-${field}`}
                name={field}
                type={type}
                inputMode={pinField ? 'numeric' : undefined}
                maxLength={pinField ? 8 : undefined}
                autocomplete="off"
                value={view.form[field]}
                aria-invalid={error ? true : undefined}
                onInput={(event) => controller.setField(field, (event.currentTarget as HTMLInputElement).value)}
              />
              {hintKey && <p class="setup-hint">{t(hintKey)}</p>}
              {error && (
                <p class="setup-error" id={`setup-${field}-error`}>
                  {t(error)}
                </p>
              )}
            </div>
          );
        })}
        {view.failure && (
          <p class="setup-failure" role="alert" id="setup-failure">
            {hasMessage(view.failure) ? (
              t(view.failure)
            ) : (
              <Message k="setup.err.failed" values={{ message: view.failure }} />
            )}
          </p>
        )}
        <button type="submit" class="primary" id="setup-finish" disabled={view.busy} aria-busy={view.busy}>
          {t('setup.finish')}
        </button>
      </form>
    </main>
  );
}
