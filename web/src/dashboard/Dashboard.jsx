import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { RESYNC_EVENT, invoke, subscribe } from '../bridge.js';
import AuditView from '../views/AuditView.jsx';
import KnowledgeView from '../views/KnowledgeView.jsx';
import ModelsView from '../views/ModelsView.jsx';
import ProjectsView from '../views/ProjectsView.jsx';
import ReviewView from '../views/ReviewView.jsx';
import { useBusyActions } from '../useBusyActions.js';
import LastRequestPanel from './LastRequestPanel.jsx';
import StatusCard from './StatusCard.jsx';
import {
  COPIED_MS,
  FALLBACK_DEFAULT_MODEL,
  STATUS_POLL_MS,
  TABS,
  chatUrl,
  clientItems,
  failureText,
  hasText,
  headline,
  installedVersion,
  isAirGapped,
  isDefaultChip,
  isHealthy,
  localAiMissing,
  MANUAL_INSTALL_TEXT,
  modelsEmptyText,
  serviceCards,
  subtitle,
  updateAction,
  updateMessage,
} from './dashboardModel.js';

const UNPAIR_QUESTION = 'Délier ce PC ? Vous devrez refaire le pairing pour reconnecter le host.';

// What a tab change puts the focus on: the content's own heading (a view's
// first heading, the status grid), as soon as it is there.
const TAB_HEADING = '[data-tab-heading], h1, h2, h3';

function focusTabHeading(panel, tabButton) {
  const stillWanted = () => {
    const active = document.activeElement;
    return active === tabButton || active === document.body || active === null;
  };
  const tryFocus = () => {
    const heading = panel.querySelector(TAB_HEADING);
    if (!heading) return false;
    if (stillWanted()) {
      if (!heading.hasAttribute('tabindex')) heading.setAttribute('tabindex', '-1');
      heading.focus();
    }
    return true;
  };
  if (tryFocus()) return () => {};
  // A view draws its heading once its first answer is in.
  const observer = new MutationObserver(() => {
    if (tryFocus()) observer.disconnect();
  });
  observer.observe(panel, { childList: true, subtree: true });
  return () => observer.disconnect();
}

export default function Dashboard({ appUrl, onUnpaired }) {
  const [status, setStatus] = useState(null);
  const [refreshing, setRefreshing] = useState(false);
  const [copied, setCopied] = useState(false);
  const [activeTab, setActiveTab] = useState('status');
  const [actionError, setActionError] = useState(null);
  const [airGappedSetting, setAirGappedSetting] = useState(false);
  const [appVersion, setAppVersion] = useState(null);
  const [update, setUpdate] = useState(null);
  const [checking, setChecking] = useState(false);
  const [ensuring, setEnsuring] = useState(false);
  const [ensureError, setEnsureError] = useState(null);

  // "open" (an address handed to the browser), "unpair", "install".
  const actions = useBusyActions();
  const opening = actions.busy('open');
  const unpairing = actions.busy('unpair');
  const installing = actions.busy('install');

  // Answers that come back after the dashboard went are dropped.
  const alive = useRef(false);
  const lastStatusAirGapped = useRef(undefined);
  const copyTimer = useRef(null);
  const pendingFocus = useRef(null);
  const panelRef = useRef(null);
  const tabRefs = useRef({});
  const ids = useId();

  const applyStatus = useCallback((next) => {
    if (!alive.current || next == null || typeof next !== 'object') return;
    setStatus(next);
    // Only a change of the status's own value overrides the settings' one.
    if (typeof next.airGapped === 'boolean' && next.airGapped !== lastStatusAirGapped.current) {
      lastStatusAirGapped.current = next.airGapped;
      setAirGappedSetting(next.airGapped);
    }
  }, []);

  const refreshStatus = useCallback(
    () => invoke('get_host_status').then(applyStatus, () => {}),
    [applyStatus],
  );

  const checkUpdates = useCallback(() => {
    setChecking(true);
    return invoke('check_for_updates')
      .then(
        (result) => alive.current && setUpdate(result ?? null),
        () => alive.current && setUpdate(null),
      )
      .finally(() => alive.current && setChecking(false));
  }, []);

  useEffect(() => {
    alive.current = true;
    invoke('plugin:app|version').then(
      (version) => alive.current && setAppVersion(typeof version === 'string' && version !== '' ? version : null),
      () => {},
    );
    checkUpdates();
    invoke('get_host_settings').then(
      (settings) => alive.current && setAirGappedSetting(settings?.airGapped === true),
      () => {},
    );
    refreshStatus();
    const timer = setInterval(refreshStatus, STATUS_POLL_MS);
    const unsubscribe = subscribe('host-status', (event) => applyStatus(event?.payload));
    const unsubscribeResync = subscribe(RESYNC_EVENT, () => refreshStatus());
    return () => {
      alive.current = false;
      clearInterval(timer);
      clearTimeout(copyTimer.current);
      unsubscribe();
      unsubscribeResync();
    };
  }, [applyStatus, checkUpdates, refreshStatus]);

  useEffect(() => {
    const button = pendingFocus.current;
    pendingFocus.current = null;
    if (!button || !panelRef.current) return undefined;
    return focusTabHeading(panelRef.current, button);
  }, [activeTab]);

  const chooseTab = (key) => {
    if (key === activeTab) return;
    pendingFocus.current = tabRefs.current[key] ?? null;
    setActiveTab(key);
  };

  // Arrows, Home and End move along the row; Enter or a click opens the tab.
  const onTabKey = (event) => {
    const keys = TABS.map((t) => t.key);
    const at = keys.findIndex((k) => tabRefs.current[k] === document.activeElement);
    if (at < 0) return;
    let to = null;
    if (event.key === 'ArrowRight') to = (at + 1) % keys.length;
    else if (event.key === 'ArrowLeft') to = (at - 1 + keys.length) % keys.length;
    else if (event.key === 'Home') to = 0;
    else if (event.key === 'End') to = keys.length - 1;
    if (to === null) return;
    event.preventDefault();
    tabRefs.current[keys[to]]?.focus();
  };

  const openLink = (url, event) =>
    actions.run('open', event, () => {
      setActionError(null);
      return invoke('open_url', { url }).catch((failure) => {
        if (alive.current) setActionError(`Impossible d'ouvrir le navigateur : ${failureText(failure)}`);
      });
    });

  const unpair = (event) =>
    actions.run('unpair', event, async () => {
      if (!window.confirm(UNPAIR_QUESTION)) return;
      try {
        await invoke('unpair_host');
        if (alive.current && onUnpaired) onUnpaired();
      } catch (failure) {
        if (alive.current) setActionError(failureText(failure));
      }
    });

  const install = (event) =>
    actions.run('install', event, () =>
      invoke('install_host_update').catch((failure) => {
        if (alive.current) setActionError(failureText(failure));
      }),
    );

  // The same way out as the preparation's: the program searched again and started.
  const ensureLocalAi = () => {
    if (ensuring) return;
    setEnsureError(null);
    setEnsuring(true);
    invoke('ensure_ollama_running')
      .then(
        () => refreshStatus(),
        (failure) => alive.current && setEnsureError(failureText(failure)),
      )
      .finally(() => alive.current && setEnsuring(false));
  };

  const manualRefresh = async () => {
    setRefreshing(true);
    await refreshStatus();
    if (alive.current) setRefreshing(false);
  };

  const copyHostId = async (hostId) => {
    try {
      await navigator.clipboard.writeText(hostId);
    } catch {
      return;
    }
    if (!alive.current) return;
    setCopied(true);
    clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  const airGapped = isAirGapped(airGappedSetting, status);
  const healthy = isHealthy(status, airGapped);
  const hostId = hasText(status?.hostId) ? status.hostId : null;

  let content = null;
  switch (activeTab) {
    case 'status':
      content = (
        <StatusContent
          status={status}
          airGapped={airGapped}
          refreshing={refreshing}
          onRefresh={manualRefresh}
          ensuring={ensuring}
          ensureError={ensureError}
          onEnsure={ensureLocalAi}
          appVersion={appVersion}
          update={update}
          checking={checking}
          installing={installing}
          opening={opening}
          onCheck={checkUpdates}
          onInstall={install}
          onDownload={(event) => openLink(`${appUrl}/download`, event)}
          hostId={hostId}
          copied={copied}
          onCopy={() => copyHostId(hostId)}
        />
      );
      break;
    case 'models':
      content = (
        <ModelsView
          installedModels={Array.isArray(status?.models) ? status.models : []}
          defaultModel={status?.defaultModel ?? FALLBACK_DEFAULT_MODEL}
          onDefaultChanged={refreshStatus}
        />
      );
      break;
    case 'context':
      content = <KnowledgeView />;
      break;
    case 'review':
      content = <ReviewView />;
      break;
    case 'projects':
      content = <ProjectsView />;
      break;
    case 'audit':
      content = <AuditView />;
      break;
    default:
      content = null;
  }

  const tabId = (key) => `${ids}-tab-${key}`;
  const panelId = `${ids}-panel`;

  return (
    <div className="dashboard">
      <header className="dashboard__header">
        <div className="dashboard__title-row">
          <span
            className={healthy ? 'live-dot live-dot--on' : 'live-dot live-dot--partial'}
            title="Mise à jour en direct"
          />
          <h1>{headline(healthy, airGapped)}</h1>
        </div>
        <div className="dashboard__subtitle">{subtitle(appVersion, status, airGapped)}</div>
      </header>

      {/* Above the tabs: the status and the views grow as their answers come,
          and a control must not move once it is shown. */}
      <div className="dashboard__actions">
        <button type="button" className="btn-primary" disabled={opening} onClick={(event) => openLink(`${appUrl}/dashboard`, event)}>
          Ouvrir le tableau de bord web
        </button>
        <button
          type="button"
          className="btn-secondary"
          disabled={opening || hostId === null}
          onClick={(event) => openLink(chatUrl(appUrl, hostId), event)}
        >
          Nouveau chat
        </button>
        <button type="button" className="btn-ghost" disabled={unpairing} onClick={unpair}>
          {unpairing ? 'Déliaison…' : 'Délier ce PC'}
        </button>
        {actionError !== null && (
          <p className="error-banner" role="alert">
            {actionError}
          </p>
        )}
      </div>

      <div className="dashboard-tabs" role="tablist" aria-label="Sections" onKeyDown={onTabKey}>
        {TABS.map((tab) => {
          const selected = tab.key === activeTab;
          return (
            <button
              key={tab.key}
              ref={(el) => {
                tabRefs.current[tab.key] = el;
              }}
              type="button"
              role="tab"
              id={tabId(tab.key)}
              aria-selected={selected}
              aria-controls={panelId}
              tabIndex={selected ? 0 : -1}
              className={selected ? 'dashboard-tab dashboard-tab--active' : 'dashboard-tab'}
              onClick={() => chooseTab(tab.key)}
            >
              {tab.label}
            </button>
          );
        })}
      </div>

      <div role="tabpanel" id={panelId} aria-labelledby={tabId(activeTab)} ref={panelRef}>
        {content}
      </div>

    </div>
  );
}

function StatusContent({
  status,
  airGapped,
  refreshing,
  onRefresh,
  ensuring,
  ensureError,
  onEnsure,
  appVersion,
  update,
  checking,
  installing,
  opening,
  onCheck,
  onInstall,
  onDownload,
  hostId,
  copied,
  onCopy,
}) {
  const models = Array.isArray(status?.models) ? status.models : [];
  const clients = clientItems(status);
  const action = updateAction(update);
  const relayError = hasText(status?.lastRelayError) ? status.lastRelayError : null;
  const heartbeatError = hasText(status?.lastHeartbeatError) ? status.lastHeartbeatError : null;
  return (
    <>
      <div className="status-grid" role="group" aria-label="État des services" data-tab-heading="" tabIndex={-1}>
        {serviceCards(status, airGapped).map((card) => (
          <StatusCard key={card.label} {...card} />
        ))}
      </div>

      {localAiMissing(status) && (
        <section className="panel panel--error local-ai-missing" aria-label="IA locale absente">
          <h2>IA locale absente</h2>
          <p className="panel__meta">{ensureError ?? MANUAL_INSTALL_TEXT}</p>
          <button type="button" className="btn-secondary" disabled={ensuring} onClick={onEnsure}>
            {ensuring ? 'Recherche…' : 'Réessayer'}
          </button>
        </section>
      )}

      {typeof status?.diskFreeGb === 'number' && (
        <p className="muted panel__meta">{`Espace disque libre (modèles) : ${String(status.diskFreeGb)} Go`}</p>
      )}

      {status?.lastRequestMetrics ? (
        <LastRequestPanel metrics={status.lastRequestMetrics} />
      ) : (
        <section className="panel" aria-label="Dernière requête">
          <h2>Dernière requête</h2>
          {/* Until the first status, nothing is known either way. */}
          {status && (
            <p className="panel__empty">Aucune génération encore. Lancez un chat pour voir tokens/s, latence et RAM.</p>
          )}
        </section>
      )}

      <section className="panel">
        <div className="panel__head">
          <h2>Modèles chargés</h2>
          <button type="button" className="btn-ghost" disabled={refreshing} onClick={onRefresh}>
            {refreshing ? '…' : 'Actualiser'}
          </button>
        </div>
        {models.length > 0 ? (
          <ul className="model-chips">
            {models.map((name, i) => {
              const isDefault = isDefaultChip(name, status.defaultModel);
              return (
                <li key={`${i}-${name}`} className={isDefault ? 'model-chip model-chip--default' : 'model-chip'}>
                  {name}
                  {isDefault && <span className="model-chip__tag">défaut</span>}
                </li>
              );
            })}
          </ul>
        ) : (
          <p className="panel__empty">{modelsEmptyText(status)}</p>
        )}
      </section>

      <section className="panel">
        <h2>Clients connectés</h2>
        {clients.length > 0 ? (
          <ul className="session-list">
            {clients.map((text, i) => (
              <li key={i} className="session-item">
                <span className="session-item__dot" aria-hidden="true" />
                {text}
              </li>
            ))}
          </ul>
        ) : (
          <p className="panel__empty">Aucun client. Ouvrez le chat web depuis votre navigateur.</p>
        )}
      </section>

      <section className="panel" aria-label="Mises à jour">
        <div className="panel__head">
          <h2>Mises à jour</h2>
          <button type="button" className="btn-ghost" disabled={checking || installing} onClick={onCheck}>
            {checking ? '…' : 'Vérifier'}
          </button>
        </div>
        <p className="panel__meta">
          {'Installée : '}
          <strong>{installedVersion(appVersion, update)}</strong>
          {hasText(update?.remoteVersion) && (
            <>
              {' · Publiée : '}
              <strong>{update.remoteVersion}</strong>
            </>
          )}
        </p>
        <p className="muted panel__meta">{updateMessage(update)}</p>
        {action === 'install' && (
          <button type="button" className="btn-primary" style={{ width: '100%' }} disabled={installing} onClick={onInstall}>
            {installing ? 'Installation…' : 'Installer maintenant'}
          </button>
        )}
        {action === 'download' && (
          <button type="button" className="btn-primary" style={{ width: '100%' }} disabled={opening} onClick={onDownload}>
            Télécharger l'installateur
          </button>
        )}
      </section>

      {hostId !== null && (
        <section className="panel panel--compact">
          <h2>Identifiant host</h2>
          <div className="host-id-row">
            <code className="host-id">{hostId}</code>
            <button type="button" className="btn-secondary" onClick={onCopy}>
              {copied ? 'Copié' : 'Copier'}
            </button>
          </div>
        </section>
      )}

      {(relayError || heartbeatError) && (
        <section className="panel panel--error" role="alert">
          <h2>Dernières erreurs</h2>
          {relayError && <p className="error-line">{`Relay : ${relayError}`}</p>}
          {heartbeatError && <p className="error-line">{`Cloud : ${heartbeatError}`}</p>}
        </section>
      )}
    </>
  );
}
