// The plain rules of the onboarding steps: the data folder's preview and
// the models step's selection.
import { modelCatalog } from '../models.js';

// The four folders under `folder`, joined with "/"; none for a blank text.
export function previewLayout(folder) {
  const trimmed = folder.trim();
  if (!trimmed) return null;
  const base = trimmed.replace(/\/+$/, '');
  return {
    modelsDir: `${base}/models`,
    contextDir: `${base}/context`,
    creativesDir: `${base}/creatives`,
    activityDir: `${base}/activity`,
  };
}

export const DEFAULT_MODEL = 'llama3.2:3b';

// {selected, defaultModel, adviceModel} after ticking or unticking `id`.
export function toggleModel(state, id) {
  const { selected, defaultModel, adviceModel } = state;
  if (!selected.includes(id)) return { selected: [...selected, id], defaultModel, adviceModel: id };
  const rest = selected.filter((s) => s !== id);
  return {
    selected: rest,
    defaultModel: id === defaultModel && rest.length > 0 ? rest[0] : defaultModel,
    adviceModel: id === adviceModel ? (rest[0] ?? null) : adviceModel,
  };
}

// "2 modèle(s) sélectionné(s) · ~3.3 Go à télécharger · 8 Go RAM recommandés";
// ids outside the catalogue count but weigh nothing.
export function selectionSummary(selected, catalog = modelCatalog) {
  const entries = selected.map((id) => catalog.find((e) => e.id === id)).filter(Boolean);
  const size = entries.reduce((sum, e) => sum + e.sizeGb, 0);
  const ram = entries.reduce((most, e) => Math.max(most, e.ramGb), 0);
  return `${String(selected.length)} modèle(s) sélectionné(s) · ~${size.toFixed(1)} Go à télécharger · ${String(ram)} Go RAM recommandés`;
}

// "RTX 3060 (12 Go VRAM)", the name alone without a VRAM figure, or none.
export function gpuLabel(hardware) {
  const gpu = Array.isArray(hardware?.gpus) ? hardware.gpus[0] : null;
  if (!gpu || typeof gpu.name !== 'string') return null;
  return gpu.vramGb != null ? `${gpu.name} (${String(gpu.vramGb)} Go VRAM)` : gpu.name;
}
