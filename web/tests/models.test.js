import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  compatibilityLabel,
  isModelInstalled,
  isSameModel,
  loadPublicModelList,
  modelCatalog,
  rateCompatibility,
  REGISTRY_CACHE_KEY,
  searchPublicModels,
} from '../src/models.js';

// id, name, category, sizeGb, ramGb, tags — the catalogue as the page must offer it.
const TABLE = `
llama3.2:3b|Llama 3.2 · 3B|chat|2|8|Recommandé,Léger
llama3.2:1b|Llama 3.2 · 1B|chat|1.3|4|Très léger
llama3.1:8b|Llama 3.1 · 8B|chat|4.7|16|Qualité
llama3.1:70b|Llama 3.1 · 70B|chat|40|48|Premium
gemma2:2b|Gemma 2 · 2B|chat|1.6|6|Équilibré
gemma2:9b|Gemma 2 · 9B|chat|5.4|16|Qualité
phi3:mini|Phi-3 Mini|chat|2.3|8|Raisonnement
phi3:medium|Phi-3 Medium|chat|7.9|16|Raisonnement
qwen2.5:3b|Qwen 2.5 · 3B|chat|2|8|Multilingue
qwen2.5:7b|Qwen 2.5 · 7B|chat|4.7|16|Multilingue
qwen2.5:14b|Qwen 2.5 · 14B|chat|9|24|Premium
mistral:7b|Mistral · 7B|chat|4.1|16|Qualité
mistral-nemo:12b|Mistral Nemo · 12B|chat|7.1|24|Qualité
mixtral:8x7b|Mixtral 8x7B|chat|26|48|MoE,Premium
deepseek-r1:7b|DeepSeek R1 · 7B|chat|4.7|16|Raisonnement
deepseek-coder:6.7b|DeepSeek Coder · 6.7B|code|3.8|16|Code
codellama:7b|Code Llama · 7B|code|3.8|16|Code
starcoder2:7b|StarCoder2 · 7B|code|4|16|Code
qwen2.5-coder:7b|Qwen 2.5 Coder · 7B|code|4.7|16|Code
llava:7b|LLaVA · 7B|vision|4.7|16|Vision
llava:13b|LLaVA · 13B|vision|8|24|Vision
bakllava:7b|BakLLaVA · 7B|vision|4.7|16|Vision
moondream:1.8b|Moondream · 1.8B|vision|1.7|8|Vision,Léger
nomic-embed-text|Nomic Embed Text|embedding|0.3|4|Embedding,RAG
mxbai-embed-large|MXBai Embed Large|embedding|0.7|8|Embedding
snowflake-arctic-embed:xs|Snowflake Arctic Embed XS|embedding|0.1|4|Embedding,Léger
tinyllama:1.1b|TinyLlama · 1.1B|chat|0.6|4|Très léger
orca-mini:3b|Orca Mini · 3B|chat|1.9|8|Léger
neural-chat:7b|Neural Chat · 7B|chat|4.1|16|Chat
openchat:7b|OpenChat · 7B|chat|4.1|16|Chat
dolphin-mistral:7b|Dolphin Mistral · 7B|chat|4.1|16|Chat
granite3-dense:8b|Granite 3 Dense · 8B|chat|4.9|16|Entreprise
command-r:35b|Command R · 35B|chat|20|32|RAG,Premium
`
  .trim()
  .split('\n')
  .map((line) => {
    const [id, name, category, sizeGb, ramGb, tags] = line.split('|');
    return { id, name, category, sizeGb: Number(sizeGb), ramGb: Number(ramGb), tags: tags.split(',') };
  });

test('the catalogue holds the 33 entries in display order, fields in order', () => {
  assert.equal(modelCatalog.length, 33);
  TABLE.forEach((want, i) => {
    const entry = modelCatalog[i];
    assert.deepEqual(Object.keys(entry), ['id', 'name', 'sizeGb', 'ramGb', 'tags', 'category', 'description', 'bestFor']);
    assert.deepEqual({ id: entry.id, name: entry.name, category: entry.category, sizeGb: entry.sizeGb, ramGb: entry.ramGb, tags: entry.tags }, want, `#${i + 1}`);
    assert.ok(entry.description.length > 0 && entry.bestFor.length > 0, entry.id);
  });
  // Middle dots and dashes are the typographic characters, between ordinary spaces.
  const texts = modelCatalog.flatMap((e) => [e.name, e.description, ...e.bestFor, ...e.tags]);
  assert.ok(texts.every((t) => !t.includes('\u00a0')));
  assert.equal(modelCatalog[1].description, 'Le plus petit modèle Llama 3.2 — réponses rapides, empreinte minimale.');
  assert.deepEqual(modelCatalog[19].bestFor, ["Description d'images", 'OCR simple']);
  assert.deepEqual(
    modelCatalog.filter((e) => e.category === 'embedding').map((e) => e.id),
    ['nomic-embed-text', 'mxbai-embed-large', 'snowflake-arctic-embed:xs'],
  );
});

test('compatibility against RAM, both bounds inclusive', () => {
  const needs16 = { ramGb: 16 };
  const cases = [
    [needs16, 16, 'compatible', 'Compatible'],
    [needs16, 32, 'compatible', 'Compatible'],
    [needs16, 12, 'limited', 'Limite'],
    [needs16, 15.9, 'limited', 'Limite'],
    [needs16, 11.9, 'not_recommended', 'Non recommandé'],
    [modelCatalog[0], 8, 'compatible', 'Compatible'],
    [modelCatalog[5], 8, 'not_recommended', 'Non recommandé'],
  ];
  for (const [entry, ram, rating, label] of cases) {
    assert.equal(rateCompatibility(entry, ram), rating, `${entry.ramGb} / ${ram}`);
    assert.equal(compatibilityLabel(rating), label);
  }
});

test('installed: a tagged id only by its exact name, a bare id also with any tag', () => {
  const cases = [
    ['llama3.2:3b', ['llama3.2:3b'], true],
    ['llama3.2:3b', ['llama3.2:1b'], false],
    ['llama3.2:3b', ['llama3.2:3b-instruct-q4_K_M'], false],
    ['llama3.2:3b', ['llama3.2'], false],
    ['llama3.2:3b', ['llama3.21:3b', 'llama3.2-vision:11b'], false],
    ['nomic-embed-text', ['nomic-embed-text:latest'], true],
    ['nomic-embed-text', ['nomic-embed-text'], true],
    ['nomic-embed-text', ['nomic-embed-text-v2:latest'], false],
    ['mistral:7b', ['llama3.2:1b', 'mistral:7b'], true],
    ['mistral:7b', [], false],
    ['mistral:7b', undefined, false],
  ];
  for (const [id, names, want] of cases) assert.equal(isModelInstalled(id, names), want, `${id} in ${names}`);
});

test('the default chip follows the same name rule', () => {
  assert.equal(isSameModel('nomic-embed-text', 'nomic-embed-text:latest'), true);
  assert.equal(isSameModel('llama3.2:3b', 'llama3.2:3b'), true);
  assert.equal(isSameModel('llama3.2:3b', 'llama3.2:1b'), false);
  assert.equal(isSameModel('', 'llama3.2:1b'), false);
});

const names = (records) => records.map((r) => r.name);

test('public search: trimmed, any case, list order, at most the limit', () => {
  const list = ['mistral', 'llama3', 'CodeLlama', 'phi3', ...Array.from({ length: 12 }, (_, i) => `tinyllama-${i}`)].map((name) => ({ name }));
  const hits = searchPublicModels(' LLAMA ', list, 10);
  assert.deepEqual(names(hits), ['llama3', 'CodeLlama', ...Array.from({ length: 8 }, (_, i) => `tinyllama-${i}`)]);
  assert.deepEqual(names(searchPublicModels('   ', list, 3)), ['mistral', 'llama3', 'CodeLlama']);
  assert.deepEqual(searchPublicModels('absent', list, 10), []);
});

function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, v), map };
}

test('public list: a fresh cache is used, an old one refetched, a failed fetch stores nothing', async () => {
  const now = 1_800_000_000_000;
  const DAY = 86_400_000;
  let requests = 0;
  const okFetch = async (url, init) => {
    requests += 1;
    assert.equal(url, 'http://127.0.0.1:9/api/tags');
    assert.equal(init.headers.Accept, 'application/json');
    return { ok: true, json: async () => ({ models: [{ name: 'llama3', size: 1 }, { nom: 'x' }] }) };
  };
  const cache = (age) => JSON.stringify({ fetchedAt: now - age, models: [{ name: 'cached' }] });
  const load = (storage, fetch) => loadPublicModelList({ registryUrl: 'http://127.0.0.1:9', fetch, storage, now: () => now });

  assert.deepEqual(await load(memoryStorage({ [REGISTRY_CACHE_KEY]: cache(DAY - 1) }), okFetch), [{ name: 'cached' }]);
  assert.deepEqual(await load(memoryStorage({ [REGISTRY_CACHE_KEY]: cache(DAY) }), okFetch), [{ name: 'cached' }]);
  assert.equal(requests, 0);

  const old = memoryStorage({ [REGISTRY_CACHE_KEY]: cache(DAY + 1) });
  assert.deepEqual(await load(old, okFetch), [{ name: 'llama3' }]);
  assert.equal(requests, 1);
  assert.deepEqual(JSON.parse(old.map.get(REGISTRY_CACHE_KEY)), { fetchedAt: now, models: [{ name: 'llama3' }] });

  const failing = [
    async () => ({ ok: false, json: async () => ({ models: [{ name: 'x' }] }) }),
    async () => {
      throw new TypeError('Failed to fetch');
    },
    async () => ({ ok: true, json: async () => JSON.parse('{') }),
  ];
  for (const fetch of failing) {
    const stale = memoryStorage({ [REGISTRY_CACHE_KEY]: cache(DAY + 1) });
    assert.deepEqual(await load(stale, fetch), []);
    assert.equal(stale.map.get(REGISTRY_CACHE_KEY), cache(DAY + 1));
  }
  assert.deepEqual(await load(memoryStorage({ [REGISTRY_CACHE_KEY]: '{pas du json' }), okFetch), [{ name: 'llama3' }]);
});
