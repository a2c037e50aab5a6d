// The "Modèles" tab against the real host core: filters and the public list
// with its cache, a pull through the stand-in command line with its message
// line, a pull reported from elsewhere, the default model, the fallback model
// and a deletion. The tests run in order on one host.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openTab, startViewsHost } from './views_support.mjs';

const DAY_MS = 86_400_000;
const registryModels = [
  ...Array.from({ length: 12 }, (_, i) => ({ name: `llama-variante-${String(i + 1).padStart(2, '0')}:latest` })),
  { name: 'qwen2.5:7b' },
  { name: 'TinyLlama:1.1b' },
];

let host;
let page;
let tap;

before(async () => {
  host = await startViewsHost({ registryModels });
  ({ page, tap } = host);
  await openTab(page, 'Modèles', 'Gérer les modèles');
});

after(async () => {
  await host?.stop();
});

const entry = (id) => page.locator(`.model-catalog__item[data-model="${id}"]`);
const ids = () => page.locator('.model-catalog__item').evaluateAll((els) => els.map((e) => e.dataset.model));
// A failure the view shows, wherever it is.
const errorLine = () => page.locator('section.panel .error-line[role="alert"]');
const search = () => page.getByRole('searchbox', { name: 'Rechercher dans le catalogue Ollama…' });

async function reopen() {
  await page.getByRole('tab', { name: 'État' }).click();
  await openTab(page, 'Modèles', 'Gérer les modèles');
}

async function until(condition, what) {
  const end = Date.now() + 30000;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`attente : ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('filters: "Embedding" shows entries 24 to 26; typing adds hits without narrowing the catalogue', async () => {
  assert.equal((await ids()).length, 33);
  await page.getByRole('button', { name: 'Embedding', exact: true }).click();
  assert.deepEqual(await ids(), ['nomic-embed-text', 'mxbai-embed-large', 'snowflake-arctic-embed:xs']);
  assert.equal(await page.locator('.chip-filter--active').textContent(), 'Embedding');
  await page.getByRole('button', { name: 'Tous', exact: true }).click();

  await until(() => host.registry.hits === 1, 'la liste publique');
  await search().fill('  LLAMA ');
  const hits = page.locator('.registry-hits__name');
  await hits.first().waitFor();
  assert.deepEqual(await hits.allTextContents(), [
    ...registryModels.slice(0, 10).map((m) => m.name),
  ]);
  assert.equal((await ids()).length, 33, 'the catalogue is not narrowed');
  await search().fill('tinyllama');
  assert.deepEqual(await hits.allTextContents(), ['TinyLlama:1.1b']);
  await search().fill('   ');
  assert.equal(await page.locator('.registry-hits').count(), 0);
});

test('the public list cache: exactly 24 h old is still fresh, older is fetched again', async () => {
  const now = Date.parse('2026-12-16T09:00:00Z');
  await page.clock.setFixedTime(now);
  const store = (fetchedAt) =>
    page.evaluate(
      (cache) => localStorage.setItem('ollama-registry-cache', JSON.stringify(cache)),
      { fetchedAt, models: [{ name: 'depuis-le-cache:1b' }] },
    );
  await store(now - DAY_MS);
  const before = host.registry.hits;
  await reopen();
  await search().fill('cache');
  await page.locator('.registry-hits__name').first().waitFor();
  assert.deepEqual(await page.locator('.registry-hits__name').allTextContents(), ['depuis-le-cache:1b']);
  assert.equal(host.registry.hits, before, 'no request within 24 h');

  await store(now - DAY_MS - 1);
  await reopen();
  await until(() => host.registry.hits === before + 1, 'une nouvelle requête');
  await search().fill('qwen');
  await page.locator('.registry-hits__name').first().waitFor();
  assert.deepEqual(await page.locator('.registry-hits__name').allTextContents(), ['qwen2.5:7b']);
  const cache = JSON.parse(await page.evaluate(() => localStorage.getItem('ollama-registry-cache')));
  assert.equal(cache.fetchedAt, now);
  assert.equal(cache.models.length, registryModels.length);
  await search().fill('');
});

test('a pull: its message line while it runs, every download button held, then "installé"', async () => {
  const release = host.holdPulls();
  await entry('mistral:7b').getByRole('button', { name: 'Télécharger' }).click();
  const line = page.locator('.pull-progress');
  await line.waitFor();
  assert.equal(await line.textContent(), 'Préparation du modèle mistral:7b…');
  assert.equal(await entry('mistral:7b').locator('.model-catalog__actions button').textContent(), 'Téléchargement…');
  const downloadButtons = page.getByRole('button', { name: 'Télécharger', exact: true });
  assert.ok((await downloadButtons.count()) > 20);
  assert.deepEqual(new Set(await downloadButtons.evaluateAll((bs) => bs.map((b) => b.disabled))), new Set([true]));
  release();
  await entry('mistral:7b').locator('.model-chip__tag', { hasText: 'installé' }).waitFor();
  // The view ends the pull once the status that shows the model is applied:
  // the line goes just after the model shows as installed.
  await line.waitFor({ state: 'detached' });
  assert.equal(await line.count(), 0);
  assert.equal(await errorLine().count(), 0);
  const order = tap.calls.map((c) => c.cmd).filter((c) => c === 'ensure_ollama_running' || c === 'pull_model');
  assert.deepEqual(order, ['ensure_ollama_running', 'pull_model']);
  assert.deepEqual(tap.of('pull_model')[0].args, { model: 'mistral:7b' });
  assert.ok(host.ollamaCalls().includes('pull mistral:7b'));

  host.failPulls(true);
  await entry('gemma2:2b').getByRole('button', { name: 'Télécharger' }).click();
  await errorLine().waitFor();
  assert.equal(await errorLine().textContent(), 'Échec du téléchargement du modèle gemma2:2b');
  // Beside the button that started it, in that model's entry.
  assert.equal(await entry('gemma2:2b').locator('.error-line[role="alert"]').count(), 1);
  host.failPulls(false);
  assert.equal(await entry('gemma2:2b').getByRole('button', { name: 'Télécharger' }).isDisabled(), false);
});

test('a pull of a name reported by the host from elsewhere holds that name\'s button only', async () => {
  const progress = (percent) => ({
    phase: 'model_pull',
    message: 'Téléchargement : 1.2 Go / 4.7 Go (25 %)',
    percent,
    bytesDownloaded: null,
    bytesTotal: null,
    currentModel: 'qwen2.5:7b',
    modelIndex: null,
    modelCount: null,
  });
  const qwen = entry('qwen2.5:7b').getByRole('button', { name: 'Télécharger' });
  await host.emit('ollama-progress', progress(25));
  await page.waitForFunction(() => document.querySelector('[data-model="qwen2.5:7b"] .model-catalog__actions button')?.disabled);
  assert.equal(await entry('gemma2:2b').getByRole('button', { name: 'Télécharger' }).isDisabled(), false);
  assert.equal(await page.locator('.pull-progress').count(), 0, 'not this view\'s download');
  await host.emit('ollama-progress', progress(100));
  await page.waitForFunction(() => !document.querySelector('[data-model="qwen2.5:7b"] .model-catalog__actions button')?.disabled);
  assert.equal(await qwen.isDisabled(), false);
});

test('"Définir par défaut" appends the model to selectedModels and saves both keys in one write', async () => {
  const saves = tap.of('save_host_settings').length;
  await entry('mistral:7b').getByRole('button', { name: 'Définir par défaut' }).click();
  await entry('mistral:7b').locator('.model-chip__tag', { hasText: 'défaut' }).waitFor();
  const written = tap.of('save_host_settings').slice(saves);
  assert.equal(written.length, 1);
  const read = tap.calls[tap.calls.indexOf(written[0]) - 1];
  assert.equal(read.cmd, 'get_host_settings');
  assert.deepEqual(written[0].args.settings, { ...read.reply.value, selectedModels: ['llama3.2:3b', 'mistral:7b'], defaultModel: 'mistral:7b' });
  assert.equal(await entry('llama3.2:3b').locator('.model-chip__tag', { hasText: 'défaut' }).count(), 0);
});

test('the fallback model: "Aucun" leaves the key out; a failed save goes back to the stored value', async () => {
  const picker = page.getByLabel('Modèle secours');
  await picker.waitFor();
  assert.deepEqual(await picker.locator('option').allTextContents(), ['Aucun (chaîne automatique)', 'llama3.2:3b', 'nomic-embed-text:latest']);
  assert.equal(await picker.inputValue(), '');

  const saves = () => tap.of('save_host_settings').filter((c) => c.reply);
  let count = saves().length;
  await picker.selectOption('llama3.2:3b');
  await until(() => saves().length === count + 1, 'le choix enregistré');
  assert.equal(saves().at(-1).args.settings.fallbackModel, 'llama3.2:3b');
  assert.equal(saves().at(-1).args.settings.defaultModel, 'mistral:7b', 'the other keys as stored');

  count = saves().length;
  await picker.selectOption('');
  await until(() => saves().length === count + 1, 'Aucun enregistré');
  assert.equal('fallbackModel' in saves().at(-1).args.settings, false);
  const stored = await page.evaluate(() => window.__TOLVARANIX__.invoke('get_host_settings', {}));
  assert.equal(stored.fallbackModel ?? null, null);

  const stop = tap.answer((c) => c.cmd === 'save_host_settings', () => ({ ok: false, error: "Impossible d'écrire settings.json : disque plein" }));
  await picker.selectOption('nomic-embed-text:latest');
  await errorLine().waitFor();
  stop();
  assert.equal(await errorLine().textContent(), "Impossible d'écrire settings.json : disque plein");
  assert.equal(await page.locator('.field-row .error-line[role="alert"]').count(), 1, 'under the selector');
  await page.waitForFunction(() => document.getElementById(document.querySelector('label.field-label').htmlFor)?.value === '');
});

test('delete: the confirmation text byte for byte; refused, nothing is sent', async () => {
  const asked = [];
  let accept = false;
  const onDialog = (dialog) => {
    asked.push(dialog.message());
    accept ? dialog.accept() : dialog.dismiss();
  };
  page.on('dialog', onDialog);
  await entry('mistral:7b').getByRole('button', { name: 'Supprimer' }).click();
  await until(() => asked.length === 1, 'la question');
  await page.waitForTimeout(200);
  assert.equal(tap.of('delete_ollama_model').length, 0);
  accept = true;
  await entry('mistral:7b').getByRole('button', { name: 'Supprimer' }).click();
  await entry('mistral:7b').getByRole('button', { name: 'Télécharger' }).waitFor();
  page.off('dialog', onDialog);
  assert.deepEqual(asked, ['Supprimer le modèle « mistral:7b » ?', 'Supprimer le modèle « mistral:7b » ?']);
  assert.deepEqual(tap.of('delete_ollama_model').map((c) => c.args), [{ model: 'mistral:7b' }]);
  assert.deepEqual(host.modelServer.models(), ['llama3.2:3b', 'nomic-embed-text:latest']);
});

test('delete: busy until the answer, a double click sends one deletion; its failure shows in its entry', async () => {
  await entry('mistral:7b').getByRole('button', { name: 'Télécharger' }).click();
  await entry('mistral:7b').locator('.model-chip__tag', { hasText: 'installé' }).waitFor();
  const onDialog = (dialog) => dialog.accept();
  page.on('dialog', onDialog);
  const before = tap.of('delete_ollama_model').length;
  const held = tap.hold((c) => c.cmd === 'delete_ollama_model');
  const remove = entry('mistral:7b').getByRole('button', { name: 'Supprimer' });
  await remove.dblclick();
  await until(() => held.count() === 1, 'la suppression envoyée');
  assert.equal(await remove.isDisabled(), true);
  assert.equal(await entry('mistral:7b').getByRole('button', { name: 'Définir par défaut' }).isDisabled(), true);
  await page.waitForTimeout(300);
  assert.equal(tap.of('delete_ollama_model').length, before + 1);
  held.release();
  await entry('mistral:7b').getByRole('button', { name: 'Télécharger' }).waitFor();

  await entry('gemma2:2b').getByRole('button', { name: 'Télécharger' }).click();
  await entry('gemma2:2b').locator('.model-chip__tag', { hasText: 'installé' }).waitFor();
  const stop = tap.answer((c) => c.cmd === 'delete_ollama_model', () => ({ ok: false, error: 'Suppression refusée par Ollama' }));
  await entry('gemma2:2b').getByRole('button', { name: 'Supprimer' }).click();
  await entry('gemma2:2b').locator('.error-line[role="alert"]').waitFor();
  stop();
  page.off('dialog', onDialog);
  assert.equal(await entry('gemma2:2b').locator('.error-line[role="alert"]').textContent(), 'Suppression refusée par Ollama');
  assert.equal(await errorLine().count(), 1);
  assert.equal(await entry('gemma2:2b').getByRole('button', { name: 'Supprimer' }).isDisabled(), false);
});
