// Plain rules of the models view: filters, the hardware line, the fallback
// choices, the settings each write sends and when a pull button waits.
import { modelCatalog } from '../../models.js';

export const CATEGORY_FILTERS = Object.freeze([
  { key: 'all', label: 'Tous' },
  { key: 'chat', label: 'Chat' },
  { key: 'code', label: 'Code' },
  { key: 'vision', label: 'Vision' },
  { key: 'embedding', label: 'Embedding' },
]);

export const HIT_LIMIT = 10;
export const RAM_WITHOUT_HARDWARE = 8;
export const FALLBACK_NONE_LABEL = 'Aucun (chaîne automatique)';

export function catalogFor(filter, catalog = modelCatalog) {
  return filter === 'all' ? [...catalog] : catalog.filter((entry) => entry.category === filter);
}

export function ramOf(hardware) {
  return typeof hardware?.totalRamGb === 'number' ? hardware.totalRamGb : RAM_WITHOUT_HARDWARE;
}

// "RAM : 15.9 Go · 8 cœurs", then the badges: [{className, text, title}].
export function hardwareLine(hardware) {
  const text = `RAM : ${String(hardware.totalRamGb)} Go · ${String(hardware.cpuCores)} cœurs`;
  const gpus = Array.isArray(hardware.gpus) ? hardware.gpus : [];
  const badges = gpus.map((gpu) => {
    const hasVram = typeof gpu?.vramGb === 'number';
    return {
      className: `gpu-badge gpu-badge--${gpu?.kind}`,
      text: hasVram ? `${gpu.name} (${String(gpu.vramGb)} Go)` : String(gpu?.name ?? ''),
      title: hasVram ? `${String(gpu.vramGb)} Go VRAM` : undefined,
    };
  });
  if (gpus.length > 0 && hardware.hasDiscreteGpu === true) {
    badges.push({ className: 'gpu-badge gpu-badge--discrete', text: ' GPU dédié', title: undefined });
  }
  return { text, badges };
}

// The installed names other than the default, in the server's order; the
// selector shows only when there is one.
export function fallbackChoices(installed, defaultModel) {
  return (installed ?? []).filter((name) => name !== defaultModel);
}

export function withDefaultModel(settings, id) {
  const selected = Array.isArray(settings.selectedModels) ? settings.selectedModels : [];
  return {
    ...settings,
    selectedModels: selected.includes(id) ? selected : [...selected, id],
    defaultModel: id,
  };
}

// No choice leaves the key out: the host then keeps no fallback.
export function withFallback(settings, choice) {
  const next = { ...settings };
  const model = String(choice ?? '').trim();
  if (model) next.fallbackModel = model;
  else delete next.fallbackModel;
  return next;
}

export function deleteQuestion(id) {
  return `Supprimer le modèle « ${id} » ?`;
}

// Whether the host reports a pull of `name` under way (from any source): the
// last progress is a pull of that very name not yet at 100 %.
export function isPullReported(progress, name) {
  if (!progress || progress.phase !== 'model_pull') return false;
  if (typeof progress.currentModel !== 'string' || progress.currentModel !== name) return false;
  return !(typeof progress.percent === 'number' && progress.percent >= 100);
}
