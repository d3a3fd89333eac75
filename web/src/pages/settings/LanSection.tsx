// The Data tab's register-sync section: this register's id, the pairing code
// it can hand out, joining a host by address and code or by asking a host the
// network shows, the six digits of a waiting request, how far the host's data
// has come while a pairing receives it, the requests a host decides on, and
// the paired registers with sync now. The state and the
// 5-second refresh are ./lanLogic.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { currentLocale, t } from '../../lib/i18n';
import { invoke } from '../../lib/native/invoke';
import { getSetting } from '../../lib/db/repositories/settings.repo';
import { session } from '../../shell/desktop';
import { useRunner } from '../../ui/useRunner';
import type { DataSectionContext } from './dataSections';
import './lan.css';
import {
  LanController,
  awaitsDecision,
  lanParts,
  peerLine,
  progressPercent,
  type LanPairingStatus,
  type LanProgress,
} from './lanLogic';

function syncTime(at: string): string {
  const when = new Date(at);
  return Number.isNaN(when.getTime()) ? at : when.toLocaleString(currentLocale() === 'ar' ? 'ar-EG' : 'en-GB');
}

function count(n: number): string {
  return new Intl.NumberFormat(currentLocale() === 'ar' ? 'ar-EG' : 'en-GB').format(n);
}

// The host's data arriving on this register, while a pairing receives it.
function Receiving({ progress }: { progress: LanProgress }) {
  const percent = progressPercent(progress);
  const text = t('settings.lanReceivingData', {
    received: count(progress.received),
    total: count(progress.total),
    percent: count(percent),
  });
  return (
    <div class="st-lan-progress" id="settings-lan-progress" role="status">
      <progress max={Math.max(1, progress.total)} value={progress.received} aria-label={text} />
      <small>{text}</small>
    </div>
  );
}

// Ids and addresses read left to right inside Arabic text.
const Ltr = ({ children, id }: { children: string; id?: string }) => (
  <bdi dir="ltr" id={id}>
    {children}
  </bdi>
);

function ActiveRequest({ request, onDismiss }: { request: LanPairingStatus; onDismiss(): void }) {
  const state =
    request.state === 'complete'
      ? 'settings.lanPairingSuccess'
      : request.state === 'denied'
        ? 'settings.lanRequestDenied'
        : 'settings.lanWaitingApproval';
  return (
    <div class="st-lan-card" id="settings-lan-active" data-state={request.state}>
      <strong>{request.display_name}</strong>
      <p class="st-lan-code">
        <Ltr id="settings-lan-active-code">{request.verification_code}</Ltr>
      </p>
      <small>{t('settings.lanCompareCode', { code: request.verification_code })}</small>
      <p class="st-state" id="settings-lan-active-state">
        {t(state)}
      </p>
      {!awaitsDecision(request) && (
        <div class="st-actions">
          <button type="button" id="settings-lan-active-dismiss" onClick={onDismiss}>
            {t('common.close')}
          </button>
        </div>
      )}
    </div>
  );
}

export function LanSection({ context }: { context: DataSectionContext }) {
  const { refresh } = useRunner();
  const c = useMemo(
    () =>
      new LanController(
        {
          invoke: (command, args) => invoke(command, args),
          readRole: () => getSetting('lan_sync_role'),
          signedIn: () => (session.user ? { id: session.user.id, token: session.user.session_token } : null),
          runAction: (action) => context.runAction(action),
          log: (message, error) => console.warn(message, error),
        },
        refresh,
      ),
    [],
  );
  useEffect(() => {
    c.start();
    return () => c.stop();
  }, []);
  const [endpoint, setEndpoint] = useState('');
  const [code, setCode] = useState('');

  const parts = lanParts(c.role);
  const peers = c.status?.peers ?? [];
  return (
    <section class="st-section" id="settings-lan" aria-labelledby="settings-lan-title">
      <h2 id="settings-lan-title">{t('settings.lanSync')}</h2>
      <p>{t('settings.lanSyncHelp')}</p>
      {c.status && (
        <p class="st-lan-id">
          <span>{t('settings.lanTerminalId')}</span>
          <Ltr id="settings-lan-terminal-id">{c.status.terminal_id}</Ltr>
        </p>
      )}

      {c.active && <ActiveRequest request={c.active} onDismiss={() => c.dismissActive()} />}
      {c.progress && <Receiving progress={c.progress} />}

      {parts.invite && (
        <>
          <h3>{t('settings.lanCreateInvite')}</h3>
          <small>{t('settings.lanCreateInviteHelp')}</small>
          <div class="st-actions">
            <button type="button" id="settings-lan-invite" disabled={c.busy} onClick={() => void c.createInvite()}>
              {t('settings.lanGenerateCode')}
            </button>
          </div>
          {c.invite && (
            <div class="st-field">
              <span>{t('settings.lanPairingCode')}</span>
              <code class="st-lan-invite" id="settings-lan-invite-code" dir="ltr">
                {c.invite}
              </code>
            </div>
          )}
        </>
      )}

      {parts.host && (
        <>
          <h3>{t('settings.lanHostPairing')}</h3>
          <small>{t('settings.lanHostPairingHelp')}</small>
          <div class="st-actions">
            <button
              type="button"
              id="settings-lan-open-pairing"
              disabled={c.busy}
              onClick={() => void c.openPairingWindow()}
            >
              {t('settings.lanOpenPairing')}
            </button>
          </div>
          <ul class="st-lan-list" id="settings-lan-requests">
            {c.pending.length === 0 && <li class="st-lan-empty">{t('settings.lanNoRequests')}</li>}
            {c.pending.map((r) => (
              <li key={r.request_id} class="st-lan-item" data-request={r.request_id}>
                <span class="st-lan-what">
                  <strong>{r.display_name}</strong>
                  <Ltr>{r.endpoint}</Ltr>
                  <small>{t('settings.lanCompareCode', { code: r.verification_code })}</small>
                </span>
                <span class="st-actions">
                  <button
                    type="button"
                    data-approve={r.request_id}
                    disabled={c.busy}
                    onClick={() => void c.approve(r.request_id)}
                  >
                    {t('settings.lanApprove')}
                  </button>
                  <button
                    type="button"
                    data-deny={r.request_id}
                    disabled={c.busy}
                    onClick={() => void c.deny(r.request_id)}
                  >
                    {t('settings.lanDeny')}
                  </button>
                </span>
              </li>
            ))}
          </ul>
        </>
      )}

      {parts.join && (
        <>
          <h3>{t('settings.lanJoinRegister')}</h3>
          <small>{t('settings.lanDiscoveryHelp')}</small>
          <ul class="st-lan-list" id="settings-lan-hosts">
            {c.discovered.length === 0 && <li class="st-lan-empty">{t('settings.lanNoHosts')}</li>}
            {c.discovered.map((h) => (
              <li key={h.terminal_id} class="st-lan-item" data-host={h.terminal_id}>
                <span class="st-lan-what">
                  <strong>{h.display_name}</strong>
                  <Ltr>{h.endpoint}</Ltr>
                </span>
                <span class="st-actions">
                  <button
                    type="button"
                    data-request-host={h.terminal_id}
                    disabled={!c.mayRequest()}
                    onClick={() => void c.requestPairing(h.terminal_id)}
                  >
                    {t('settings.lanRequestPairing')}
                  </button>
                </span>
              </li>
            ))}
          </ul>
          <h3>{t('settings.lanManualPairing')}</h3>
          <small>{t('settings.lanManualPairingHelp')}</small>
          <div class="st-pair">
            <label class="st-field">
              <span>{t('settings.lanEndpoint')}</span>
              <input
                id="settings-lan-endpoint"
                dir="ltr"
                value={endpoint}
                placeholder="192.168.1.20:43197"
                onInput={(e) => setEndpoint((e.target as HTMLInputElement).value)}
              />
            </label>
            <label class="st-field">
              <span>{t('settings.lanPairingCode')}</span>
              <input
                id="settings-lan-code"
                dir="ltr"
                value={code}
                autocomplete="off"
                onInput={(e) => setCode((e.target as HTMLInputElement).value)}
              />
            </label>
          </div>
          <div class="st-actions">
            <button
              type="button"
              id="settings-lan-pair"
              disabled={c.busy}
              onClick={() => void c.pair(endpoint, code).then((paired) => paired && setCode(''))}
            >
              {t('settings.lanPair')}
            </button>
          </div>
        </>
      )}

      {peers.length > 0 && (
        <h3 id="settings-lan-peers-title">{t('settings.lanSyncSummary', { count: peers.length })}</h3>
      )}
      <ul class="st-lan-list" id="settings-lan-peers">
        {peers.length === 0 && <li class="st-lan-empty">{t('settings.lanNoPeers')}</li>}
        {peers.map((p) => {
          const line = peerLine(p);
          return (
            <li key={p.terminal_id} class="st-lan-item" data-peer={p.terminal_id} data-state={line.state.kind}>
              <span class="st-lan-what">
                <Ltr>{line.title}</Ltr>
                {line.state.kind === 'error' && (
                  // The sync's own failure text is English and technical: a tooltip for support, not the line.
                  <span class="co-error" title={line.state.error}>
                    {t('settings.lanPeerError')}
                  </span>
                )}
                {line.state.kind === 'synced' && <small>{syncTime(line.state.at)}</small>}
                {line.state.kind === 'waiting' && <small>{t('settings.lanWaiting')}</small>}
              </span>
            </li>
          );
        })}
      </ul>
      <div class="st-actions">
        <button
          type="button"
          id="settings-lan-sync-now"
          disabled={c.busy || c.status === null}
          onClick={() => void c.syncNow()}
        >
          {t('settings.lanSyncNow')}
        </button>
      </div>

      {c.note && (
        <p
          class={c.note.kind === 'ok' ? 'st-saved' : 'co-error'}
          id="settings-lan-note"
          data-shown={c.notes}
          role={c.note.kind === 'ok' ? 'status' : 'alert'}
        >
          {t(c.note.key)}
        </p>
      )}
    </section>
  );
}
