// The first link of a folder, the longest wait a new user has: while the link
// command runs (the cards greyed, "Indexation en cours…"), the new link's row
// is there and shows the sync's count, "Indexation : n / m", with n growing.
// The model server lets one embedding through at a time, on the test's beat.
// At the window's default size the count is in sight without a scroll.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openTab, startViewsHost, tempFolder } from './views_support.mjs';

const FILES = 30;

let host;
let page;
let docs;

before(async () => {
  host = await startViewsHost();
  ({ page } = host);
  await openTab(page, 'Contexte', 'Base de données IA');
});

after(async () => {
  docs?.remove();
  await host?.stop();
});

test('the first link of a folder shows its count in its row while the command runs', async () => {
  const files = {};
  for (let i = 0; i < FILES; i += 1) files[`note-${String(i).padStart(2, '0')}.txt`] = `Note numéro ${String(i)}.`;
  docs = tempFolder('tlx-premier-lien-', files);
  let release = host.modelServer.holdEmbeddings();
  await host.queueDialog(docs.path);
  await page.locator('.source-card[data-kind="folder"]').click();

  const progress = page.locator('.context-sources__item .context-sources__progress');
  const running = async () => page.locator('.source-card[data-kind="folder"]').isDisabled();
  const seen = [];
  // Each beat lets the embeddings waiting through, then holds the next ones.
  for (let beat = 0; beat < 200 && (await running()); beat += 1) {
    const text = (await progress.count()) === 1 ? await progress.textContent() : null;
    if (text !== null && seen.at(-1) !== text) seen.push(text);
    const counted = seen.filter((t) => /^Indexation : \d+ \/ \d+$/.test(t));
    if (counted.length >= 3) break;
    await page.waitForTimeout(400);
    release();
    release = host.modelServer.holdEmbeddings();
  }
  const stillRunning = await running();
  release();

  const counts = seen
    .map((t) => /^Indexation : (\d+) \/ (\d+)$/.exec(t))
    .filter(Boolean)
    .map((m) => [Number(m[1]), Number(m[2])]);
  assert.ok(stillRunning, `la commande a fini avant trois comptes : ${seen.join(' | ')}`);
  assert.ok(counts.length >= 3, `comptes vus : ${seen.join(' | ')}`);
  for (const [, total] of counts) assert.equal(total, FILES, seen.join(' | '));
  for (let i = 1; i < counts.length; i += 1) assert.ok(counts[i][0] > counts[i - 1][0], seen.join(' | '));
  // The row and its progress come while the first files are still waiting.
  assert.ok(counts[0][0] < 5, seen.join(' | '));

  // The command's end: the count goes, the row reads indexed.
  const meta = page.locator('.context-sources__item .context-sources__meta');
  await page.waitForFunction(() => [...document.querySelectorAll('.source-card')].every((b) => !b.disabled), null, { timeout: 120000 });
  await page.waitForFunction(
    (n) => document.querySelector('.context-sources__item .context-sources__meta')?.textContent === `Indexé · ${String(n)} doc(s)`,
    FILES,
    { timeout: 60000 },
  );
  assert.equal(await meta.textContent(), `Indexé · ${String(FILES)} doc(s)`);
  assert.equal(await progress.count(), 0);
});

test("at the default window size, the first link's count is in sight while it runs", async () => {
  await page.setViewportSize({ width: 520, height: 780 });
  await page.evaluate(() => window.scrollTo(0, 0));
  const files = {};
  for (let i = 0; i < FILES; i += 1) files[`fiche-${String(i).padStart(2, '0')}.txt`] = `Fiche numéro ${String(i)}.`;
  const folder = tempFolder('tlx-premier-lien-520-', files);
  // A base of its own, so that this link is its first.
  await page.getByLabel('Nom de la base (ex. Mon projet)').fill('Base étroite');
  await page.getByRole('button', { name: 'Créer', exact: true }).click();
  await page.waitForFunction(() => document.querySelector('.context-list__btn[aria-current="true"] strong')?.textContent === 'Base étroite');
  const release = host.modelServer.holdEmbeddings();
  try {
    await host.queueDialog(folder.path);
    await page.locator('.source-card[data-kind="folder"]').click();
    // A count of this link, wholly inside the window, while the command still runs.
    const seen = await page.waitForFunction(
      (n) => {
        const pattern = new RegExp(`^Indexation : \\d+ / ${String(n)}$`);
        for (const el of document.querySelectorAll('[role="status"]')) {
          const r = el.getBoundingClientRect();
          if (pattern.test(el.textContent) && r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight) return el.textContent;
        }
        return null;
      },
      FILES,
      { timeout: 30000 },
    ).catch(async () => {
      const shown = await page.evaluate(() =>
        [...document.querySelectorAll('[role="status"]')].map((el) => `${el.textContent} @ ${String(Math.round(el.getBoundingClientRect().top))}`),
      );
      assert.fail(`aucun compte visible dans 520×780 : ${shown.join(' | ')}`);
    });
    assert.match(await seen.jsonValue(), /^Indexation : \d+ \/ \d+$/);
    assert.equal(await page.locator('.source-card[data-kind="folder"]').isDisabled(), true);
  } finally {
    release();
  }
  await page.waitForFunction(() => [...document.querySelectorAll('.source-card')].every((b) => !b.disabled), null, { timeout: 120000 });
  folder.remove();
  await page.setViewportSize({ width: 1280, height: 720 });
});
