// The "Contexte" tab following the host: the reason of files refused by the
// base's document limit (on the link and in the journal's errors), the
// progress of a sync the view did not start and its rows refreshed at its
// end, a link's change busy until its answer, and no list asked again for a
// heartbeat that changes nothing the view shows. One host, tests in order.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openTab, startViewsHost, tempFolder } from './views_support.mjs';

let host;
let page;
let tap;
let docs;

before(async () => {
  host = await startViewsHost();
  ({ page, tap } = host);
  await openTab(page, 'Contexte', 'Base de données IA');
});

after(async () => {
  docs?.remove();
  await host?.stop();
});

const link = () => page.locator('.context-sources__item').first();
const meta = () => link().locator('.context-sources__meta');

async function until(probe, what, limit = 60000) {
  const end = Date.now() + limit;
  for (;;) {
    if (await probe()) return;
    if (Date.now() > end) throw new Error(`attendu : ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const setDocLimit = (n) =>
  page.evaluate(async (limit) => {
    const call = window.__TOLVARANIX__.invoke;
    const settings = await call('get_host_settings', {});
    settings.contextLimits = { ...(settings.contextLimits ?? {}), maxDocsPerBase: limit };
    await call('save_host_settings', { settings });
  }, n);

test('files refused by the base limit: the reason on the link and in the journal errors', async () => {
  await setDocLimit(2);
  docs = tempFolder('tlx-limite-', { 'a.txt': 'un', 'b.txt': 'deux', 'c.txt': 'trois', 'd.txt': 'quatre', 'e.txt': 'cinq' });
  await host.queueDialog(docs.path);
  await page.locator('.source-card[data-kind="folder"]').click();
  await until(async () => (await meta().count()) === 1 && (await meta().textContent()).startsWith('Indexé'), 'le lien indexé');
  assert.equal(await meta().textContent(), 'Indexé · 2 doc(s)');
  assert.match(
    await link().locator('p.muted:not(.context-sources__meta)').first().textContent(),
    /^2 indexé\(s\), 0 ignoré\(s\), 3 en erreur\. Limite de 2 documents par base atteinte : 3 fichier\(s\), dont 3 TXT \(par exemple [a-e]\.txt\)$/,
  );

  // Each refused file has its own line, with the reason, after the documents.
  await page.getByRole('button', { name: 'Options avancées' }).click();
  const refusedRows = page.locator('.context-documents li[data-refused="true"]');
  await until(async () => (await refusedRows.count()) === 3, 'les fichiers refusés');
  const rows = (await refusedRows.allTextContents()).map((t) => t.trim()).sort();
  const refusedNames = rows.map((row) => row.split(' ')[0]);
  assert.equal(new Set(refusedNames).size, 3);
  for (const row of rows) assert.match(row, /^[a-e]\.txt — Limite de 2 documents par base atteinte$/);
  const docRows = page.locator('.context-documents li:not([data-refused])');
  assert.equal(await docRows.count(), 2);
  for (const name of refusedNames) assert.equal((await docRows.allTextContents()).some((t) => t.trim().startsWith(`${name} `)), false);
  assert.equal(await refusedRows.locator('svg[data-glyph]').count(), 3);
  await page.getByRole('button', { name: 'Masquer les options avancées' }).click();

  await openTab(page, 'Journal', "Journal d'audit local");
  await page.getByRole('button', { name: 'Erreurs', exact: true }).click();
  const detail = page.locator('.audit-list__detail');
  await until(async () => (await detail.count()) >= 1, "l'entrée d'erreur");
  assert.match(await detail.first().textContent(), /^[a-e]\.txt — Limite de 2 documents par base atteinte$/);
  await openTab(page, 'Contexte', 'Base de données IA');
  await setDocLimit(50);
});

test('a sync started elsewhere: "n / m" on its link while it runs, the rows fresh at its end', async () => {
  await until(async () => (await meta().count()) === 1, 'le lien');
  writeFileSync(join(docs.path, 'f.txt'), 'six');
  const release = host.modelServer.holdEmbeddings();
  const linkId = await link().getAttribute('data-link');
  // Not through the view: as another client or the host itself would.
  const jobId = await page.evaluate((id) => window.__TOLVARANIX__.invoke('sync_context_link', { linkId: id }), linkId);
  assert.equal(typeof jobId, 'string');
  const progress = link().locator('.context-sources__progress');
  await until(async () => (await progress.count()) === 1 && /^Indexation : \d+ \/ 6$/.test(await progress.textContent()), 'la progression');
  assert.match(await meta().textContent(), /^Indexation… · /);
  release();
  await until(async () => (await meta().textContent()) === 'Indexé · 6 doc(s)', 'les documents comptés à la fin');
  assert.equal(await progress.count(), 0);
  await until(
    async () => (await page.locator('.context-list__btn .muted').first().textContent()) === '6 doc(s) · ready',
    'la base à jour',
  );
});

test('"Pause" is busy until its answer: a double click sends one change', async () => {
  const before = tap.of('set_context_link_enabled').length;
  const held = tap.hold((c) => c.cmd === 'set_context_link_enabled');
  const pause = link().getByRole('button', { name: 'Pause' });
  await pause.dblclick();
  await until(() => held.count() === 1, 'la réponse retenue');
  assert.equal(await pause.isDisabled(), true);
  await page.waitForTimeout(300);
  assert.equal(tap.of('set_context_link_enabled').length, before + 1);
  held.release();
  await link().getByRole('button', { name: 'Reprendre' }).waitFor();
  assert.equal(await link().getByRole('button', { name: 'Reprendre' }).isDisabled(), false);
});

test('a heartbeat asks no list again; a status whose jobs count changed does', async () => {
  await until(async () => (await meta().count()) === 1, 'le lien');
  await page.waitForTimeout(600);
  const reads = () => tap.of('list_context_links').length + tap.of('list_context_documents').length + tap.of('list_knowledge_bases').length;
  const status = await page.evaluate(() => window.__TOLVARANIX__.invoke('get_host_status', {}));
  // The view's last status is now this one, whatever came before.
  await host.emit('host-status', status);
  // What an earlier test started (a job's last updates, its reloads) is over
  // once the view has asked nothing for 1.5 s; a loaded machine needs longer.
  for (let last = reads(), since = Date.now(), end = Date.now() + 30000; Date.now() < end; ) {
    await page.waitForTimeout(100);
    if (reads() !== last) [last, since] = [reads(), Date.now()];
    else if (Date.now() - since >= 1500) break;
  }
  const before = reads();
  for (const at of ['2026-01-01T00:00:00Z', '2026-01-01T00:00:15Z', '2026-01-01T00:00:30Z'])
    await host.emit('host-status', { ...status, lastHeartbeatAt: at });
  await page.waitForTimeout(800);
  assert.equal(reads(), before);
  await host.emit('host-status', { ...status, backgroundJobs: (status.backgroundJobs ?? 0) + 1 });
  await until(async () => reads() > before, 'les listes demandées de nouveau');
});
