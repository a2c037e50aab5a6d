// What the dashboard derives from the host's status, its settings and the
// update check: plain functions, so the texts can be checked without a page.
// Numbers from the host keep the script's default form (String(n)).
import { formatAge, formatLatency } from '../format.js';

export { formatAge, formatLatency };

export const FALLBACK_DEFAULT_MODEL = 'llama3.2:3b';
export const STATUS_POLL_MS = 12000;
export const COPIED_MS = 2000;

// Tab keys and labels in their order. `view` names the hosted view, if any.
export const TABS = Object.freeze([
  { key: 'status', label: 'État' },
  { key: 'chat', label: 'Chat local' },
  { key: 'models', label: 'Modèles' },
  { key: 'context', label: 'Contexte' },
  { key: 'review', label: 'Revue code' },
  { key: 'projects', label: 'Projets' },
  { key: 'audit', label: 'Journal' },
]);

export function isAirGapped(setting, status) {
  return setting === true || status?.airGapped === true;
}

// Air-gapped, only the local model server counts; otherwise all three services.
export function isHealthy(status, airGapped) {
  if (!status) return false;
  if (airGapped) return status.ollamaRunning === true;
  return status.ollamaRunning === true && status.relayConnected === true && status.cloudSynced === true;
}

export function headline(healthy, airGapped) {
  if (airGapped) return 'Mode air-gapped';
  return healthy ? 'En ligne' : 'Partiellement actif';
}

const plural = (n) => (n > 1 ? 's' : '');

// "Host v0.2.6 · 2 chats actifs"; "Host" alone while the version is unknown.
export function subtitle(version, status, airGapped) {
  const host = version ? `Host v${version}` : 'Host';
  return `${host} · ${activityText(status, airGapped)}`;
}

function activityText(status, airGapped) {
  if (airGapped) return 'Chat local uniquement — relay et cloud désactivés';
  const sessions = count(status?.activeSessions);
  if (sessions !== 0) return `${String(sessions)} chat${plural(sessions)} actif${plural(sessions)}`;
  const viewers = count(status?.webViewers);
  if (viewers !== 0) return `${String(viewers)} navigateur${plural(viewers)} connecté${plural(viewers)}`;
  return 'En attente de clients';
}

function count(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

// The three service cards: {label, ok, warn, detail}. `now` is when the
// status is drawn (ms since 1970).
export function serviceCards(status, airGapped, now = Date.now()) {
  const s = status ?? {};
  const running = s.ollamaRunning === true;
  const installed = s.ollamaInstalled === true;
  const models = Array.isArray(s.models) ? s.models : [];
  const ollama = {
    label: 'Ollama',
    ok: running,
    warn: installed && !running,
    detail: running ? `${String(models.length)} modèle(s)` : installed ? 'Arrêté' : 'Absent',
  };
  const relay = airGapped
    ? { label: 'Relay', ok: false, warn: false, detail: 'Désactivé' }
    : {
        label: 'Relay',
        ok: s.relayConnected === true,
        warn: false,
        detail: s.relayConnected === true ? 'Connecté' : 'Reconnexion…',
      };
  const cloud = airGapped
    ? { label: 'Cloud', ok: false, warn: false, detail: 'Désactivé' }
    : { label: 'Cloud', ok: s.cloudSynced === true, warn: false, detail: formatAge(s.lastHeartbeatAt, now) };
  return [ollama, relay, cloud];
}

export function statusPillClass(ok, warn) {
  if (ok) return 'status-pill status-pill--ok';
  return warn ? 'status-pill status-pill--warn' : 'status-pill status-pill--off';
}

// A chip is the default when its name begins with the default model's name
// ("nomic-embed-text:latest" for "nomic-embed-text").
export function isDefaultChip(name, defaultModel) {
  return typeof defaultModel === 'string' && typeof name === 'string' && name.startsWith(defaultModel);
}

// The lines of the connected clients list, or none (the empty text).
export function clientItems(status) {
  if (!status) return [];
  const viewers = count(status.webViewers);
  const sessions = count(status.activeSessions);
  const items = [];
  if (viewers > 0) items.push(viewers === 1 ? '1 onglet web ouvert' : `${String(viewers)} onglets web ouverts`);
  for (let i = 0; i < sessions; i += 1) items.push('Génération IA en cours');
  return items;
}

// How to put the local model server in place by hand, when the host cannot.
export const MANUAL_INSTALL_TEXT =
  "Installez Ollama à la main : décompressez l'archive Linux officielle dans ~/.local (le programme doit se " +
  "trouver en ~/.local/bin/ollama) ou placez le programme « ollama » dans un dossier du PATH, puis réessayez.";

// The local AI is missing once the host said so (not before its first status).
export function localAiMissing(status) {
  return status != null && status.ollamaInstalled === false && status.ollamaRunning !== true;
}

export function modelsEmptyText(status) {
  return status?.ollamaRunning === true
    ? 'Aucun modèle listé — tirez un modèle depuis le setup.'
    : 'Démarrez Ollama pour voir les modèles.';
}

// The muted line under the last generation's figures.
export function metricsLine(metrics, now = Date.now()) {
  let line = `Modèle ${metrics.model ?? ''}`;
  if (typeof metrics.completionTokens === 'number' && metrics.completionTokens > 0)
    line += ` · ${String(metrics.completionTokens)} tokens générés`;
  return `${line} · ${formatAge(metrics.completedAt, now)}`;
}

// The installed version shown in the update panel.
export function installedVersion(appVersion, update) {
  return appVersion || update?.currentVersion || '—';
}

export function updateMessage(update) {
  return update ? update.message : 'Vérification automatique au démarrage puis toutes les heures.';
}

// "none", "install" (the updater can install it) or "download" (the site's page).
export function updateAction(update) {
  if (!update?.updateAvailable) return 'none';
  return update.autoUpdateReady ? 'install' : 'download';
}

export function chatUrl(appUrl, hostId) {
  return `${appUrl}/chat/${encodeURIComponent(hostId)}`;
}

// A failure as the host sent it: its text, unchanged.
export function failureText(failure) {
  return failure instanceof Error ? failure.message : String(failure);
}

export function hasText(value) {
  return typeof value === 'string' && value !== '';
}
