// The failing paths a new user meets, driven against the real host core, and
// every view's visible text read afterwards: no English word of the
// transport, the system or the stores reaches the page. A paired host whose
// cloud backend is a port nothing listens on (pairing, heartbeat and update
// check refused), links to a file whose name is too long and to a folder
// that does not exist, then an unpairing and a pairing attempt.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, startHost } from './support.mjs';
import { createModelServer } from './views49_support.mjs';

// English the page must not show. Words match whole words, case kept.
const ENGLISH = [/Could not/, /Couldn't/, /No such file/, /File name/, /Connection refused/, /Failed to/, /\bready\b/, /\blink\b/, /\bsyncing\b/, /\berror\b/];

// Values as the store keeps them, left out of the reading: a base's status
// after its document count, a document's status, the journal's target type
// and a finding's rule id ("3 doc(s) · ready", "[info] todo_fixme : …").
const SHOWN_AS_STORED = ['.context-list__btn .muted', '.context-documents li', '.audit-list__target', '.review-result__alerts li'];

let host;
let model;
let dir;

before(async () => {
  const port = await freePort();
  const backend = `http://127.0.0.1:${String(port)}`;
  // A model server with embeddings, so the links reach their paths.
  model = createModelServer();
  host = await startHost({
    backendUrl: backend,
    credentials: { host_id: 'host-fr', device_secret: 'secret-fr', supabase_url: backend },
    extraEnv: { TLX_HARNESS_OLLAMA_URL: await model.listen() },
  });
  dir = mkdtempSync(join(tmpdir(), 'tlx-fr-'));
});

after(async () => {
  // The model server closes even when the host's end fails the file.
  try {
    await host?.stop();
  } finally {
    await model?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  }
});

async function eventually(probe, what, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > end) throw new Error(`jamais vu : ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The page's visible text, without the values shown as stored.
const visibleText = () =>
  host.page.evaluate((skipped) => {
    const root = document.getElementById('root').cloneNode(true);
    for (const selector of skipped) for (const e of root.querySelectorAll(selector)) e.remove();
    return root.textContent;
  }, SHOWN_AS_STORED);

// The English words found in the page now, with what surrounds them.
async function english() {
  const text = await visibleText();
  const found = [];
  for (const word of ENGLISH) {
    const at = text.search(word);
    if (at >= 0) found.push(`${String(word)} dans « …${text.slice(Math.max(0, at - 60), at + 60)}… »`);
  }
  return found;
}

const tab = (label) => host.page.getByRole('tab', { name: label, exact: true });
const button = (name) => host.page.getByRole('button', { name, exact: true });

async function collect(body) {
  const seen = [];
  await body(async (where) => {
    for (const found of await english()) seen.push(`${where} : ${found}`);
  });
  return seen;
}

test('no English word in the views after sources that cannot be read', async () => {
  const { page } = host;
  await page.locator('.dashboard-tabs').waitFor();
  const seen = await collect(async (look) => {
    await eventually(
      () => page.evaluate(() => window.__TOLVARANIX__.invoke('check_ollama', {}).then((s) => s?.running === true, () => false)),
      'le serveur de modèles',
    );
    await tab('Contexte').click();
    await page.getByPlaceholder('Nom de la base (ex. Mon projet)').fill('Essais');
    await page.locator('.context-create').getByRole('button', { name: 'Créer', exact: true }).click();
    await eventually(async () => (await page.locator('.context-list > li').count()) === 1, 'la base');
    const cards = () => page.locator('.source-card');
    const idle = async () => (await cards().count()) > 0 && !(await cards().first().isDisabled());
    // A file name of 300 bytes, a folder that is not there, one whose name is
    // too long, a folder that is no repository.
    for (const [kind, answer] of [
      ['file', [join(dir, `${'é'.repeat(150)}.md`)]],
      ['folder', join(dir, 'absent', 'dossier')],
      ['folder', join(dir, 'x'.repeat(300))],
      ['repo', dir],
    ]) {
      await host.queueDialog(answer);
      await page.locator(`.source-card[data-kind="${kind}"]`).click();
      await eventually(idle, `la fin du lien ${kind}`);
      await page.waitForTimeout(300);
      await look(`Contexte (${kind} …${String(answer).slice(-12)})`);
    }
    await page.getByRole('button', { name: 'Options avancées' }).click();
    await look('Contexte, documents');
    for (const label of ['Journal', 'Revue code', 'Projets', 'Modèles', 'Chat local']) {
      await tab(label).click();
      await page.waitForTimeout(1000);
      await look(label);
    }
  });
  assert.deepEqual(seen, []);
});

// The transport's failures are the host's texts: the update check, the relay
// and heartbeat lines, the pairing.
test('no English word after the cloud backend refuses the update check, the services and a pairing', async () => {
  const { page } = host;
  const seen = await collect(async (look) => {
    await tab('État').click();
    await eventually(async () => (await button('Vérifier').count()) === 1, 'le panneau des mises à jour');
    await button('Vérifier').click();
    await eventually(async () => !(await button('Vérifier').isDisabled()), 'la vérification finie');
    await look('État');
    page.once('dialog', (dialog) => dialog.accept());
    await button('Délier ce PC').click();
    await page.getByLabel('Code de pairing').waitFor();
    await page.getByLabel('Code de pairing').fill('ABCD-1234');
    await button('Lier ce PC').click();
    const banner = page.locator('.error-banner');
    await eventually(async () => (await banner.count()) === 1, "l'échec du pairing");
    await look('Pairing');
  });
  assert.deepEqual(seen, []);
});
