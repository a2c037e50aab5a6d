// "Réindexer" and "Créer" against the real host core: a job whose end events
// never reach the page ends as it did once the host says to read again, even
// once the job has left the host's record; both buttons answer without
// waiting on a model server start under way. The tests run in order on one host.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openTab, startViewsHost, tempFolder } from './views_support.mjs';

let host;
let page;
let tap;
const folders = [];

before(async () => {
  host = await startViewsHost();
  ({ page, tap } = host);
  await openTab(page, 'Contexte', 'Base de données IA');
});

after(async () => {
  for (const f of folders) f.remove();
  await host?.stop();
});

const card = (kind) => page.locator(`.source-card[data-kind="${kind}"]`);
const linkOf = (path) => page.locator('.context-sources__item', { hasText: path.slice(-20) });
const idle = (timeout = 30000) =>
  page.waitForFunction(() => [...document.querySelectorAll('.source-card')].every((b) => !b.disabled), null, { timeout });
const busy = () => page.evaluate(() => [...document.querySelectorAll('.source-card')].some((b) => b.disabled));

// A folder linked through the "Dossier" card, indexed.
async function linkFolder(prefix) {
  const f = tempFolder(prefix, { 'notes.txt': `Notes de ${prefix}` });
  folders.push(f);
  await host.queueDialog(f.path);
  await card('folder').click();
  await linkOf(f.path).locator('.context-sources__meta', { hasText: 'Indexé' }).waitFor();
  await idle();
  return f;
}

// Polls `check` until it gives a value; fails after `limitMs` saying `what`.
async function until(check, what, limitMs = 30000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`${what} : rien après ${limitMs} ms`);
    await page.waitForTimeout(20);
  }
}

// The job id the first sync_context_link since call `from` answered.
async function jobIdSince(from, limitMs) {
  const call = await until(() => tap.of('sync_context_link').slice(from).find((c) => c.reply), 'réponse de sync_context_link', limitMs);
  assert.equal(call.reply.ok, true, JSON.stringify(call.reply));
  return call.reply.value;
}

// Clicks "Réindexer" on `path`'s link with every job event kept from the
// page; once the job has ended at the host, tells the page to read again
// and answers how long the page then took to end its wait.
async function reindexWithEndDropped(path, endedAs) {
  const stopDropping = tap.drop((e) => e.name.startsWith('background-job-'));
  try {
    const from = tap.of('sync_context_link').length;
    await linkOf(path).getByRole('button', { name: 'Réindexer' }).click();
    const id = await jobIdSince(from);
    await until(() => tap.dropped.some((e) => e.payload?.id === id && e.payload?.status === endedAs), `fin « ${endedAs} » du job`);
    // The end is lost: the page still waits.
    await page.waitForTimeout(300);
    assert.equal(await busy(), true, 'the wait goes on without its end events');
    const lists = tap.of('list_background_jobs').length;
    const said = Date.now();
    await host.emit('host-resync', null);
    // Bounded past the limit, so a wait that goes on fails in seconds.
    await idle(5000);
    const took = Date.now() - said;
    const read = tap.of('list_background_jobs').slice(lists);
    assert.equal(read.length, 1, 'the page read the job list once');
    const listed = read[0].reply?.value?.find((j) => j.id === id);
    assert.equal(listed?.status, endedAs, JSON.stringify(read[0].reply));
    return took;
  } finally {
    stopDropping();
  }
}

test('a re-index whose end events were dropped ends as the job did, within 1 s of "host-resync"', async () => {
  const docs = await linkFolder('tlx-fin-ok-');
  writeFileSync(join(docs.path, 'notes.txt'), 'Un texte tout neuf');
  const took = await reindexWithEndDropped(docs.path, 'done');
  assert.ok(took < 1000, `fin lue en ${took} ms`);
  assert.equal(await page.locator('section.panel .error-line[role="alert"]').count(), 0);
  assert.equal(await page.locator('.context-job').count(), 0);

  // A failed job: the wait ends with the job's own error, beside its link.
  const gone = await linkFolder('tlx-fin-err-');
  rmSync(gone.path, { recursive: true, force: true });
  const failedIn = await reindexWithEndDropped(gone.path, 'error');
  assert.ok(failedIn < 1000, `échec lu en ${failedIn} ms`);
  const alert = linkOf(gone.path).locator('.error-line[role="alert"]');
  assert.equal(await alert.count(), 1);
  assert.equal(await alert.textContent(), `Chemin introuvable : ${gone.path}`);
});

// No model server listening, and a start from the page whose `serve` never
// will until the returned function lets it end; window.__start is that start.
async function startUnderWay() {
  await host.modelServer.close();
  const releaseServe = host.holdServe();
  const serves = () => host.ollamaCalls().filter((c) => c === 'serve').length;
  const before = serves();
  await page.evaluate(() => {
    window.__startEnded = false;
    window.__start = window.__TOLVARANIX__.invoke('ensure_ollama_running', {}).then(
      () => 'prêt',
      (e) => String(e),
    ).finally(() => (window.__startEnded = true));
  });
  await until(() => serves() > before, 'démarrage du serveur de modèles');
  return releaseServe;
}

// The sync_context_link jobs of `linkId`, one after the other, each waited
// to its end among the events `tap` keeps from the page.
async function endedSyncs(linkId, count) {
  for (let i = 0; i < count; i += 1) {
    const id = await page.evaluate((l) => window.__TOLVARANIX__.invoke('sync_context_link', { linkId: l }), linkId);
    await until(() => tap.dropped.some((e) => e.payload?.id === id && ['done', 'error'].includes(e.payload?.status)), `fin du job ${i}`);
  }
}

test('a failed re-index whose job left the host\'s record by the time the page reads again shows its link\'s error', async () => {
  const gone = await linkFolder('tlx-sorti-');
  const other = await linkFolder('tlx-autre-');
  // The link's id, from the last list the page read that holds it.
  const linkIdOf = async (path) => {
    const call = await until(() => [...tap.of('list_context_links')].reverse().find((c) => c.reply?.ok && c.reply.value.some((l) => l.path === path)), 'liste des liens');
    return call.reply.value.find((l) => l.path === path).id;
  };
  const otherId = await linkIdOf(other.path);
  rmSync(gone.path, { recursive: true, force: true });
  const stopDropping = tap.drop((e) => e.name.startsWith('background-job-'));
  try {
    const from = tap.of('sync_context_link').length;
    await linkOf(gone.path).getByRole('button', { name: 'Réindexer' }).click();
    const id = await jobIdSince(from);
    await until(() => tap.dropped.some((e) => e.payload?.id === id && e.payload?.status === 'error'), 'fin « error » du job');
    // More jobs end than the host keeps a record of: this one is gone from its list.
    await endedSyncs(otherId, 33);
    const jobs = await page.evaluate(() => window.__TOLVARANIX__.invoke('list_background_jobs', {}));
    assert.equal(jobs.some((j) => j.id === id), false, 'the job is out of the record');
    assert.equal(await busy(), true, 'the wait goes on without its end events');
    await host.emit('host-resync', null);
    await idle(5000);
  } finally {
    stopDropping();
  }
  // Its outcome read from the link it synced.
  const alert = linkOf(gone.path).locator('.error-line[role="alert"]');
  await alert.waitFor({ timeout: 5000 });
  assert.equal(await alert.textContent(), `Chemin introuvable : ${gone.path}`);
});

const nameField = () => page.getByLabel('Nom de la base (ex. Mon projet)');
const activeBase = () => page.evaluate(() => document.querySelector('.context-list__item--active strong')?.textContent);

test('"Créer" makes a base without the embedding model; its first link gets it', async () => {
  const pulls = () => host.ollamaCalls().filter((c) => c.startsWith('pull '));
  const asked = tap.of('ensure_embedding_model').length;

  // The embedding model missing, and the host's status knowing it.
  writeFileSync(join(host.ollamaDir, 'models'), 'llama3.2:3b\n');
  await until(async () => {
    const status = await page.evaluate(() => window.__TOLVARANIX__.invoke('check_ollama', {}));
    return !status.models.some((m) => m.startsWith('nomic-embed-text'));
  }, 'le modèle absent du statut');
  const pulled = pulls().length;
  await nameField().fill('Base sans modèle');
  await page.getByRole('button', { name: 'Créer' }).click();
  await until(async () => (await activeBase()) === 'Base sans modèle', 'la base créée');
  assert.equal(pulls().length, pulled, 'the base is made without the model');
  assert.equal(tap.of('ensure_embedding_model').length, asked, '"Créer" asks for no model');
  const f = tempFolder('tlx-premier-lien-', { 'notes.txt': 'La première source de la base' });
  folders.push(f);
  await host.queueDialog(f.path);
  await card('folder').click();
  await linkOf(f.path).locator('.context-sources__meta', { hasText: 'Indexé' }).waitFor();
  assert.deepEqual(pulls().slice(pulled), ['pull nomic-embed-text'], 'its first link got the model');
  await idle();
});

// A start waits 45 s for its server: an answer within 5 s, on a loaded
// machine, did not wait on it.
const START_FREE_MS = 5000;

test('"Réindexer" answers within 5 s while a model server start is under way', async () => {
  const docs = await linkFolder('tlx-demarrage-');
  // A change to index, no server listening, and the one a start launches never will.
  writeFileSync(join(docs.path, 'notes.txt'), 'Un texte à indexer pendant le démarrage');
  const releaseServe = await startUnderWay();
  try {

    const from = tap.of('sync_context_link').length;
    const asked = tap.of('ensure_embedding_model').length;
    const clicked = Date.now();
    await linkOf(docs.path).getByRole('button', { name: 'Réindexer' }).click();
    // Bounded past the limit, so a wait on the start fails in seconds.
    const id = await jobIdSince(from, 2 * START_FREE_MS);
    const took = Date.now() - clicked;
    assert.ok(took < START_FREE_MS, `job en file en ${took} ms`);
    assert.equal(tap.of('ensure_embedding_model').length, asked, 'the button asks for no model before its job');

    // What follows is the job's own: its end, told while the start still runs.
    await idle();
    assert.equal(await page.evaluate(() => window.__startEnded), false, 'the start is still under way');
    const end = tap.events.find((e) => e.name === 'background-job-update' && e.payload?.id === id && ['done', 'error'].includes(e.payload.status));
    assert.ok(end, 'the job ended');
    const alert = linkOf(docs.path).locator('.error-line[role="alert"]');
    if (end.payload.status === 'error') assert.equal(await alert.first().textContent(), end.payload.message);
    for (const text of await page.locator('section.panel .error-line[role="alert"]').allTextContents())
      assert.doesNotMatch(text, /en cours de démarrage/);
  } finally {
    releaseServe();
    // The start ends with its server's end: nothing of it stays behind.
    await page.evaluate(() => window.__start);
  }
});

test('"Créer" answers within 5 s while a model server start is under way', async () => {
  const asked = tap.of('ensure_embedding_model').length;
  // A start under way that never ends on its own.
  const releaseServe = await startUnderWay();
  try {
    await nameField().fill('Base pendant le démarrage');
    const from = tap.of('create_knowledge_base').length;
    const clicked = Date.now();
    await page.getByRole('button', { name: 'Créer' }).click();
    // Bounded past the limit, so a wait on the start fails in seconds.
    await until(async () => (await activeBase()) === 'Base pendant le démarrage', 'la base créée pendant le démarrage', 2 * START_FREE_MS);
    const took = Date.now() - clicked;
    assert.ok(took < START_FREE_MS, `base créée en ${took} ms`);
    assert.equal(tap.of('create_knowledge_base').slice(from)[0]?.reply?.ok, true);
    assert.equal(await page.evaluate(() => window.__startEnded), false, 'the start is still under way');
    assert.equal(tap.of('ensure_embedding_model').length, asked, '"Créer" asks for no model');
    assert.equal(await page.locator('section.panel .error-line[role="alert"]').count(), 0);
  } finally {
    releaseServe();
    await page.evaluate(() => window.__start);
  }
});

