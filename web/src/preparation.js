// The local AI preparation: the model server made to run, the selected
// models pulled when missing, and the host's progress turned into what the
// panel shows. Plain functions; the root and the panel hold the state.
import { errorText, invoke as bridgeInvoke } from './bridge.js';
import { isModelInstalled } from './models.js';

// The error kind the host gives a failure whose program is missing (the
// bridge hands it to the page beside the text).
export const NOT_FOUND_KIND = 'not_found';

// A failure that says the server program is missing: the host's pulls
// install and start it themselves. Told by the failure's kind, whatever its
// words (a server that ended may well say "not found" of a file of its own).
export function isNotFoundError(failure) {
  return failure != null && typeof failure === 'object' && failure.kind === NOT_FOUND_KIND;
}

// The server running, or the pull of `models` that installs and starts it
// when its program is missing. Fails with the failure value unchanged.
export async function ensureModelServer(models = [], invoke = bridgeInvoke) {
  try {
    await invoke('ensure_ollama_running', {});
  } catch (failure) {
    if (!isNotFoundError(failure)) throw failure;
    await invoke('pull_models', { models });
  }
}

export const ACTIVITY_LOG_LIMIT = 80;

const PHASE_LABELS = Object.freeze({
  ollama_download: "Téléchargement d'Ollama",
  ollama_install: "Installation d'Ollama",
  ollama_start: "Démarrage d'Ollama",
  model_pull: 'Téléchargement des modèles',
});

export function phaseLabel(phase) {
  return PHASE_LABELS[phase] ?? phase;
}

const record = (fields) =>
  Object.freeze({
    phase: null,
    message: null,
    percent: null,
    bytesDownloaded: null,
    bytesTotal: null,
    currentModel: null,
    modelIndex: null,
    modelCount: null,
    ...fields,
  });

// What the page shows itself when a run starts and when it has ended well.
export const START_PROGRESS = record({ phase: 'ollama_start', message: "Préparation de l'IA locale…" });
export const READY_PROGRESS = record({ phase: 'model_pull', message: 'Prêt !', percent: 100 });

// The log after `message`: unchanged for no message or a repeat of the last
// line, else the message appended, the oldest lines dropped past the limit.
export function appendActivity(log, message) {
  if (typeof message !== 'string' || message === '') return log;
  if (log.length > 0 && log[log.length - 1] === message) return log;
  const next = [...log, message];
  return next.length > ACTIVITY_LOG_LIMIT ? next.slice(next.length - ACTIVITY_LOG_LIMIT) : next;
}

const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);

// The status line of a run that ended without success: the step it was at.
export function failedStatus(progress) {
  return progress?.phase ? `Échec : ${phaseLabel(progress.phase)}` : 'Échec de la préparation';
}

// The panel's figures for a progress record (or none). A failed run's bar
// stands still.
export function progressView(progress, failed = false) {
  const view = figures(progress);
  return failed ? { ...view, indeterminate: false } : view;
}

function figures(progress) {
  if (!progress) return { barWidth: '10%', indeterminate: false, percentLabel: null, bytes: null, model: null };
  const percent = isNumber(progress.percent) ? progress.percent : null;
  const view = {
    barWidth: percent === null ? '40%' : `${String(Math.min(100, Math.max(0, percent)))}%`,
    indeterminate: percent === null,
    percentLabel: percent === null ? null : `${String(Math.round(percent))} %`,
    bytes: null,
    model: null,
  };
  if (isNumber(progress.bytesDownloaded) && isNumber(progress.bytesTotal)) {
    view.bytes = {
      downloaded: progress.bytesDownloaded,
      total: progress.bytesTotal,
      left: Math.max(0, progress.bytesTotal - progress.bytesDownloaded),
    };
  }
  if (typeof progress.currentModel === 'string' && progress.currentModel !== '') {
    const { modelIndex: index, modelCount: count } = progress;
    const counted = isNumber(index) && isNumber(count) && index !== 0 && count !== 0;
    view.model = { name: progress.currentModel, suffix: counted ? ` (${String(index)}/${String(count)})` : '' };
  }
  return view;
}

// "Moteur IA actif · 2 modèle(s) installé(s)".
export function statusLine(status) {
  const head = status.running ? 'Moteur IA actif' : 'Installation ou démarrage…';
  const models = Array.isArray(status.models) ? status.models : [];
  return models.length > 0 ? `${head} · ${String(models.length)} modèle(s) installé(s)` : head;
}

export const NOT_RUNNING_TEXT = "Ollama n'est pas démarré. Réessayez.";

// One preparation run over the selection `models`, in its order. `hooks`:
// begin() (step "ollama", error cleared, log emptied, start record),
// setError(text), setStatus(status), ready() (final record, on to pairing);
// invoke is the bridge's. Resolves true when the run reached ready().
export async function runPreparation(models, hooks) {
  const invoke = hooks.invoke ?? bridgeInvoke;
  const selection = Array.isArray(models) ? models : [];
  hooks.begin();

  const checkStatus = async () => {
    try {
      const status = await invoke('check_ollama', {});
      hooks.setStatus(status);
      return status;
    } catch (failure) {
      hooks.setError(errorText(failure));
      return null;
    }
  };

  try {
    await ensureModelServer(selection, invoke);
    let status = await checkStatus();
    const installed = status?.models ?? [];
    const missing = selection.filter((id) => !isModelInstalled(id, installed));
    if (missing.length > 0) {
      await invoke('pull_models', { models: missing });
      status = await checkStatus();
    }
    if (!status || !status.running) {
      hooks.setError(NOT_RUNNING_TEXT);
      return false;
    }
  } catch (failure) {
    hooks.setError(errorText(failure));
    return false;
  }
  hooks.ready();
  return true;
}
