// The local AI preparation: the model server made to run, the selected
// models pulled when missing, and the host's progress turned into what the
// panel shows. Plain functions; the root and the panel hold the state.
import { errorText, invoke as bridgeInvoke } from './bridge.js';

// A failure that says the server program is missing: the host's pulls
// install and start it themselves.
export function isNotFoundError(failure) {
  const text = errorText(failure).toLowerCase();
  return text.includes('not found') || text.includes('introuvable');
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
