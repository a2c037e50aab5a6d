// Rating, installed test and public list search over the page's catalogue.
export { modelCatalog } from './modelCatalog.js';

const LABELS = Object.freeze({
  compatible: 'Compatible',
  limited: 'Limite',
  not_recommended: 'Non recommandé',
});

// Both bounds include equality: 12 Go for a 16 Go model is exactly 0.75 × 16.
export function rateCompatibility(entry, ramGb) {
  if (ramGb >= entry.ramGb) return 'compatible';
  if (ramGb >= 0.75 * entry.ramGb) return 'limited';
  return 'not_recommended';
}

export function compatibilityLabel(rating) {
  return LABELS[rating] ?? rating;
}

// Whether the server name `name` is the model `id`. A tagged id names one
// build and matches only itself; a bare id also matches any tag of it
// ("nomic-embed-text" is "nomic-embed-text:latest"). Another tag of the same
// family is a different download: "llama3.2:1b" is not "llama3.2:3b".
export function isSameModel(id, name) {
  if (typeof id !== 'string' || typeof name !== 'string' || id === '') return false;
  if (name === id) return true;
  return !id.includes(':') && name.startsWith(`${id}:`);
}

export function isModelInstalled(id, installedNames) {
  return (installedNames ?? []).some((name) => isSameModel(id, name));
}

// At most `limit` records whose name holds the trimmed query, any case, in list order.
export function searchPublicModels(query, list, limit) {
  const needle = String(query ?? '').trim().toLowerCase();
  const records = list ?? [];
  if (!needle) return records.slice(0, limit);
  const hits = [];
  for (const record of records) {
    if (hits.length >= limit) break;
    if (String(record.name).toLowerCase().includes(needle)) hits.push(record);
  }
  return hits;
}

export const REGISTRY_CACHE_KEY = 'ollama-registry-cache';
export const REGISTRY_CACHE_MS = 86_400_000;

function readCache(storage, now) {
  try {
    const text = storage.getItem(REGISTRY_CACHE_KEY);
    if (text == null) return null;
    const cache = JSON.parse(text);
    if (!cache || typeof cache.fetchedAt !== 'number' || !Array.isArray(cache.models)) return null;
    if (now - cache.fetchedAt > REGISTRY_CACHE_MS) return null;
    return cache.models;
  } catch {
    return null;
  }
}

// The vendor's public model list: from a cache younger than 24 h (exactly
// 24 h still counts), else fetched and cached. Never fails: any trouble
// gives an empty list and leaves the old cache alone.
export async function loadPublicModelList({ registryUrl, fetch = globalThis.fetch, storage = globalThis.localStorage, now = Date.now } = {}) {
  const cached = storage ? readCache(storage, now()) : null;
  if (cached) return cached;
  try {
    const response = await fetch(`${registryUrl}/api/tags`, { headers: { Accept: 'application/json' } });
    if (!response.ok) return [];
    const body = await response.json();
    const models = (Array.isArray(body?.models) ? body.models : [])
      .filter((m) => m && typeof m.name === 'string')
      .map((m) => ({ name: m.name }));
    try {
      storage?.setItem(REGISTRY_CACHE_KEY, JSON.stringify({ fetchedAt: now(), models }));
    } catch {
      // A full or refused storage only costs the next opening a fetch.
    }
    return models;
  } catch {
    return [];
  }
}
