// The open-shift form, and the full-screen form that stands in for the
// checkout while the signed-in user has no shift.
import { useState } from 'preact/hooks';
import { t } from '../../lib/i18n';
import { toast } from '../../lib/i18n/toast';
import { getOpenShift, openShift } from '../../lib/db/repositories/shifts.repo';
import { lockApp, session } from '../../shell/desktop';
import { openShiftFlow } from './shiftLogic';
import { useObserved } from '../../ui/useRunner';
import { Message } from '../../ui/bidi';
import { isStoreRegister } from '../../lib/store/callPath';
import { MainPcSetupDialog, mainSetupAdministrator } from '../store-setup/StoreSetupScreen';
import { sameUser } from './shiftParts';
import '../checkout/checkout.css';

export function OpenShiftForm(props: { onOpened?: (outcome: 'opened' | 'adopted') => void; announce?: boolean }) {
  const [floatText, setFloatText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (event: Event) => {
    event.preventDefault();
    const user = session.user;
    if (!user || busy) return;
    setBusy(true);
    const outcome = await openShiftFlow(
      { openShift, getOpenShift, setShift: (id) => session.setShift(id), stillSignedIn: sameUser() },
      user.id,
      floatText,
    );
    setBusy(false);
    if (outcome === 'invalid') setError('checkoutui.shift.floatInvalid');
    else if (outcome === 'failed') setError('checkoutui.shift.openFailed');
    else if (outcome === 'opened' || outcome === 'adopted') {
      if (props.announce)
        toast.success({ key: outcome === 'opened' ? 'checkoutui.shift.opened' : 'checkoutui.shift.reconnected' });
      props.onOpened?.(outcome);
    }
  };
  return (
    <form class="co-shifts open-shift-form" id="open-shift-form" onSubmit={(e) => void submit(e)}>
      <h1>{t('checkoutui.shift.openTitle')}</h1>
      <label class="co-field">
        {t('checkoutui.shift.floatLabel')}
        <input
          id="opening-float"
          inputMode="decimal"
          value={floatText}
          onInput={(e) => setFloatText((e.target as HTMLInputElement).value)}
          autoFocus
        />
        <small>{t('checkoutui.shift.floatHint')}</small>
      </label>
      {error && (
        <p class="co-error" role="alert">
          {t(error)}
        </p>
      )}
      <button type="submit" class="primary" id="open-shift-button" disabled={busy}>
        {t('checkoutui.shift.openButton')}
      </button>
    </form>
  );
}

/**
 * The full-screen form shown instead of the checkout while the signed-in user
 * has no shift. While no shift is open, a standalone PC's administrator may
 * also make this PC the store's main PC from here.
 */
export function OpenShiftScreen() {
  useObserved(session);
  const [setup, setSetup] = useState(false);
  const offerSetup = !isStoreRegister() && session.shiftId === null && mainSetupAdministrator().allowed;
  return (
    <main class="open-shift-screen" id="open-shift-screen">
      <OpenShiftForm />
      {offerSetup && (
        <button type="button" class="link-button" id="open-shift-setup-main" onClick={() => setSetup(true)}>
          {t('storeSetup.configureMain')}
        </button>
      )}
      {setup && <MainPcSetupDialog onClose={() => setSetup(false)} />}
      <p class="open-shift-signed-in">
        <Message k="pin.signedInAs" values={{ name: session.user?.full_name ?? '' }} />{' '}
        <button type="button" class="lock-button" id="open-shift-lock" onClick={lockApp}>
          {t('pin.lock')}
        </button>
      </p>
    </main>
  );
}
