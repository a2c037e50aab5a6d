// The "Contexte" tab with the host's folder watcher running: a file added to
// a linked folder is indexed by the watcher's sync and shows in the open
// view, on its link and in the documents, without leaving the tab.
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
  host = await startViewsHost({ extraEnv: { TLX_HARNESS_WATCH: '1' } });
  ({ page, tap } = host);
  await openTab(page, 'Contexte', 'Base de données IA');
});

after(async () => {
  docs?.remove();
  await host?.stop();
});

async function until(probe, what, limit = 60000) {
  const end = Date.now() + limit;
  for (;;) {
    if (await probe()) return;
    if (Date.now() > end) throw new Error(`attendu : ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('a file added to a watched folder appears in the open view', async () => {
  docs = tempFolder('tlx-surveille-', { 'a.txt': 'un' });
  await host.queueDialog(docs.path);
  await page.locator('.source-card[data-kind="folder"]').click();
  const meta = page.locator('.context-sources__item .context-sources__meta');
  await until(async () => (await meta.count()) === 1 && (await meta.textContent()) === 'Indexé · 1 doc(s)', 'le lien indexé');
  await page.getByRole('button', { name: 'Options avancées' }).click();
  const rows = page.locator('.context-documents li');
  await until(async () => (await rows.count()) === 1, 'le premier document');

  const syncsBefore = tap.of('sync_context_link').length;
  const tabsBefore = await page.getByRole('tab', { selected: true }).textContent();
  // The watcher takes up a new link at its next quiet read (every 0.2 s).
  await page.waitForTimeout(2000);
  writeFileSync(join(docs.path, 'b.txt'), 'deux');
  await until(async () => (await meta.textContent()) === 'Indexé · 2 doc(s)', 'le lien à jour');
  await until(async () => (await rows.count()) === 2, 'le nouveau document');
  assert.ok((await rows.allTextContents()).some((t) => t.trim().startsWith('b.txt — ')));
  await until(
    async () => (await page.locator('.context-list__btn .muted').first().textContent()) === '2 doc(s) · ready',
    'la base à jour',
  );
  // The page asked no sync: the watcher did.
  assert.equal(tap.of('sync_context_link').length, syncsBefore);
  assert.equal(await page.getByRole('tab', { selected: true }).textContent(), tabsBefore);
});
