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

// id, name, category, sizeGb, ramGb, tags, description, bestFor — the catalogue as
// the page must offer it, every field of every entry.
const TABLE = `
llama3.2:3b|Llama 3.2 · 3B|chat|2|8|Recommandé,Léger|Modèle polyvalent et rapide, idéal pour démarrer sur un PC avec 8 Go de RAM.|Chat général,Résumés,Questions / réponses
llama3.2:1b|Llama 3.2 · 1B|chat|1.3|4|Très léger|Le plus petit modèle Llama 3.2 — réponses rapides, empreinte minimale.|Machines limitées,Réponses courtes
llama3.1:8b|Llama 3.1 · 8B|chat|4.7|16|Qualité|Modèle Meta performant pour le chat et le raisonnement.|Chat avancé,Analyse,Rédaction
llama3.1:70b|Llama 3.1 · 70B|chat|40|48|Premium|Très haute qualité, nécessite une machine puissante.|Rédaction longue,Raisonnement complexe
gemma2:2b|Gemma 2 · 2B|chat|1.6|6|Équilibré|Modèle Google compact, bon compromis vitesse / qualité.|Rédaction,Reformulation,Chat quotidien
gemma2:9b|Gemma 2 · 9B|chat|5.4|16|Qualité|Version plus capable de Gemma 2.|Rédaction,Analyse,Chat
phi3:mini|Phi-3 Mini|chat|2.3|8|Raisonnement|Modèle Microsoft orienté raisonnement et logique.|Analyse,Maths,Code,Explications
phi3:medium|Phi-3 Medium|chat|7.9|16|Raisonnement|Phi-3 plus capable pour le raisonnement.|Analyse,Code,Maths avancées
qwen2.5:3b|Qwen 2.5 · 3B|chat|2|8|Multilingue|Excellent en français et langues asiatiques.|Français,Traduction,Code
qwen2.5:7b|Qwen 2.5 · 7B|chat|4.7|16|Multilingue|Qwen 2.5 plus puissant, multilingue.|Français,Code,Analyse
qwen2.5:14b|Qwen 2.5 · 14B|chat|9|24|Premium|Haute qualité multilingue.|Rédaction,Code avancé,Analyse
mistral:7b|Mistral · 7B|chat|4.1|16|Qualité|Modèle français performant.|Rédaction longue,Code,Analyse
mistral-nemo:12b|Mistral Nemo · 12B|chat|7.1|24|Qualité|Collaboration Mistral / NVIDIA, 128k contexte.|Documents longs,Chat,Code
mixtral:8x7b|Mixtral 8x7B|chat|26|48|MoE,Premium|Mixture of Experts — très performant.|Raisonnement,Code,Multitâche
deepseek-r1:7b|DeepSeek R1 · 7B|chat|4.7|16|Raisonnement|Modèle de raisonnement chain-of-thought.|Maths,Logique,Problèmes complexes
deepseek-coder:6.7b|DeepSeek Coder · 6.7B|code|3.8|16|Code|Spécialisé génération et complétion de code.|Python,JavaScript,Refactoring
codellama:7b|Code Llama · 7B|code|3.8|16|Code|Meta Code Llama pour le développement.|Code,Debug,Explications techniques
starcoder2:7b|StarCoder2 · 7B|code|4|16|Code|Modèle code open-source performant.|Code multi-langages,Complétion
qwen2.5-coder:7b|Qwen 2.5 Coder · 7B|code|4.7|16|Code|Qwen optimisé pour le code.|Code,Debug,Refactoring
llava:7b|LLaVA · 7B|vision|4.7|16|Vision|Modèle multimodal texte + image.|Description d'images,OCR simple
llava:13b|LLaVA · 13B|vision|8|24|Vision|LLaVA plus capable pour la vision.|Analyse d'images,Documents scannés
bakllava:7b|BakLLaVA · 7B|vision|4.7|16|Vision|Vision basée sur Mistral.|Images,Diagrammes
moondream:1.8b|Moondream · 1.8B|vision|1.7|8|Vision,Léger|Petit modèle vision compact.|Description rapide,Machines limitées
nomic-embed-text|Nomic Embed Text|embedding|0.3|4|Embedding,RAG|Modèle d'embedding pour bases de contexte.|RAG,Recherche sémantique,Contexte documentaire
mxbai-embed-large|MXBai Embed Large|embedding|0.7|8|Embedding|Embeddings haute qualité.|RAG avancé,Recherche précise
snowflake-arctic-embed:xs|Snowflake Arctic Embed XS|embedding|0.1|4|Embedding,Léger|Embedding très léger.|RAG léger,Machines limitées
tinyllama:1.1b|TinyLlama · 1.1B|chat|0.6|4|Très léger|Ultra-compact pour tests rapides.|Brouillons,Tests,Machines faibles
orca-mini:3b|Orca Mini · 3B|chat|1.9|8|Léger|Petit modèle instruct performant.|Chat,Instructions,Résumés
neural-chat:7b|Neural Chat · 7B|chat|4.1|16|Chat|Modèle conversationnel Intel.|Chat,Assistance
openchat:7b|OpenChat · 7B|chat|4.1|16|Chat|Modèle conversationnel open-source.|Chat naturel,Rôle-play
dolphin-mistral:7b|Dolphin Mistral · 7B|chat|4.1|16|Chat|Mistral fine-tuné pour le dialogue.|Chat créatif,Assistance
granite3-dense:8b|Granite 3 Dense · 8B|chat|4.9|16|Entreprise|Modèle IBM pour usage professionnel.|Entreprise,Conformité,Chat
command-r:35b|Command R · 35B|chat|20|32|RAG,Premium|Optimisé pour RAG et outils.|RAG,Documents,Recherche
`
  .trim()
  .split('\n')
  .map((line) => {
    const [id, name, category, sizeGb, ramGb, tags, description, bestFor] = line.split('|');
    return {
      id,
      name,
      sizeGb: Number(sizeGb),
      ramGb: Number(ramGb),
      tags: tags.split(','),
      category,
      description,
      bestFor: bestFor.split(','),
    };
  });

test('the catalogue holds the 33 entries in display order, fields in order', () => {
  assert.equal(modelCatalog.length, 33);
  TABLE.forEach((want, i) => {
    const entry = modelCatalog[i];
    assert.deepEqual(Object.keys(entry), ['id', 'name', 'sizeGb', 'ramGb', 'tags', 'category', 'description', 'bestFor']);
    assert.deepEqual({ ...entry }, want, `#${i + 1}`);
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
