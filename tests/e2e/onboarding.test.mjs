// The onboarding in the page against the real host core: the launch check,
// the data folder, the models step, the local AI preparation over the fake
// `ollama` (its server and scripted pulls) and the pairing against a fake
// cloud backend, up to the dashboard.
import { afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeBackend, startHost } from './support.mjs';

const PAIRING = '/functions/v1/complete-pairing';

let host;
let backend;

afterEach(async () => {
  // The backend closes even when the host's end fails the test.
  const [stopping, closing] = [host, backend];
  host = null;
  backend = null;
  try {
    await stopping?.stop();
  } finally {
    await closing?.close();
  }
});

// Polls `probe` until it answers something other than undefined/false.
// A wait that fails tells what the page showed then (the host's page, when
// a test has started one).
async function until(probe, what, limit = 60000) {
  const end = Date.now() + limit;
  for (;;) {
    const got = await probe();
    if (got !== undefined && got !== false) return got;
    if (Date.now() > end) {
      const shown = await host?.page
        .locator('main.app')
        .innerText({ timeout: 5000 })
        .catch(() => '(illisible)');
      throw new Error(`attendu : ${what}${shown === undefined ? '' : ` ; la page montrait : ${shown.replace(/\s+/g, ' ').slice(0, 2500)}`}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

const heading = (page) => page.locator('main.app h1').first().textContent();
const button = (page, name) => page.getByRole('button', { name, exact: true });

async function reachStep(page, title, { focused = true } = {}) {
  await until(async () => (await heading(page)) === title || undefined, `l'étape « ${title} »`);
  if (!focused) return;
  // The new step's heading has the focus.
  await until(() => page.evaluate((t) => document.activeElement?.textContent === t, title), `le focus sur « ${title} »`);
}

// The bytes of a pull line of the server's command line.
const pullLine = (fields) => `out ${JSON.stringify(fields)}`;
const GIB = 1024 ** 3;

async function throughModels(page, { folder } = {}) {
  await reachStep(page, 'Bienvenue', { focused: false });
  await button(page, 'Commencer').click();
  await reachStep(page, 'Dossier de données');
  const field = page.getByLabel('Emplacement principal');
  await until(async () => (await field.inputValue()) !== '' || undefined, 'le dossier par défaut');
  if (folder) await field.fill(folder);
  await button(page, 'Continuer').click();
  await reachStep(page, 'Choisir vos modèles');
}

test('a first start goes through every step to the dashboard', async () => {
  backend = await startFakeBackend();
  const script = [
    pullLine({ status: 'pulling manifest' }),
    pullLine({ status: 'pulling manifest' }),
    pullLine({ status: 'downloading', digest: 'sha256:aa', total: 2 * GIB, completed: GIB / 2 }),
    'wait go',
    pullLine({ status: 'success' }),
  ].join('\n');
  host = await startHost({ backendUrl: backend.url, modelServer: { files: { pull_script: `${script}\n` } }, clock: true });
  const { page } = host;

  // No credentials: the welcome screen, six dots, the first one lit.
  await reachStep(page, 'Bienvenue', { focused: false });
  assert.deepEqual(await page.locator('.steps .step').evaluateAll((dots) => dots.map((d) => d.className)), [
    'step active',
    'step',
    'step',
    'step',
    'step',
    'step',
  ]);
  assert.equal(await page.locator('main.app.app--dashboard').count(), 0);
  await button(page, 'Commencer').click();

  // The data folder: the default folder and its preview, then a picked one.
  await reachStep(page, 'Dossier de données');
  const field = page.getByLabel('Emplacement principal');
  const defaultDir = join(host.home, '.local', 'share', 'Tolvaranix');
  await until(async () => (await field.inputValue()) === defaultDir || undefined, 'le dossier par défaut');
  assert.equal(await field.getAttribute('placeholder'), '/media/disque ou /home/vous/Tolvaranix');
  const previewLines = () => page.locator('.storage-layout li').allTextContents();
  assert.deepEqual(await previewLines(), [
    `Modèles IA — ${defaultDir}/models`,
    `Contexte & base — ${defaultDir}/context`,
    `Créations — ${defaultDir}/creatives`,
    `Activité clients — ${defaultDir}/activity`,
  ]);
  const chosen = join(host.home, 'Données IA');
  await host.queueDialog(`${chosen}/`);
  await button(page, 'Parcourir…').click();
  await until(async () => (await field.inputValue()) === `${chosen}/` || undefined, 'le dossier choisi');
  assert.equal((await previewLines())[0], `Modèles IA — ${chosen}/models`);
  // The preview follows the text as it is typed: gone with the text, then
  // the path typed key by key.
  await field.fill('');
  assert.equal(await page.locator('.storage-layout').count(), 0);
  assert.equal(await button(page, 'Continuer').isDisabled(), true);
  const typed = join(host.home, 'Tapé au clavier');
  await field.pressSequentially(typed, { delay: 5 });
  assert.deepEqual(await previewLines(), [
    `Modèles IA — ${typed}/models`,
    `Contexte & base — ${typed}/context`,
    `Créations — ${typed}/creatives`,
    `Activité clients — ${typed}/activity`,
  ]);
  await field.press('Backspace');
  assert.equal((await previewLines())[0], `Modèles IA — ${typed.slice(0, -1)}/models`);
  await field.fill('   ');
  assert.equal(await page.locator('.storage-layout').count(), 0);
  assert.equal(await button(page, 'Continuer').isDisabled(), true);
  await field.fill(chosen);
  assert.equal((await previewLines())[0], `Modèles IA — ${chosen}/models`);
  await button(page, 'Continuer').click();

  // The models step reads the folder the host made.
  await reachStep(page, 'Choisir vos modèles');
  const hint = page.locator('.path-hint code');
  await until(async () => (await hint.textContent()) === `${chosen}/models` || undefined, 'le dossier des modèles');
  await page.locator('label.model-card', { hasText: 'Gemma 2 · 2B' }).click();
  assert.equal(
    await page.locator('.selection-summary').textContent(),
    '2 modèle(s) sélectionné(s) · ~3.6 Go à télécharger · 8 Go RAM recommandés',
  );
  await button(page, 'Installer et télécharger').click();

  // The preparation, held at the first download by the scripted pull.
  await reachStep(page, "Préparation de l'IA");
  const stats = page.locator('.progress-stat');
  await until(async () => (await stats.count()) === 3 || undefined, 'les chiffres du téléchargement');
  assert.deepEqual(await stats.allTextContents(), ['Téléchargé512.0 Mo', 'Total2.0 Go', 'Reste1.5 Go']);
  assert.equal(await page.locator('.progress-phase').textContent(), 'Téléchargement des modèles');
  assert.equal(await page.locator('.progress-status').textContent(), 'Téléchargement : 512.0 Mo / 2.0 Go (25 %)');
  const bar = page.locator('.progress-bar');
  assert.equal(await bar.getAttribute('class'), 'progress-bar');
  assert.equal(await bar.evaluate((b) => b.style.width), '25%');
  assert.equal(await page.locator('.progress-percent').textContent(), '25 %');
  assert.match(await page.locator('.progress-elapsed').textContent(), /^Temps écoulé : \d+ s$/);

  // The host's announcement of the first of two models is in the log; its
  // place in the list shows with the model's name.
  await host.emit('ollama-progress', {
    phase: 'model_pull',
    message: 'Modèle 1 sur 2 : llama3.2:3b',
    percent: 0,
    bytesDownloaded: null,
    bytesTotal: null,
    currentModel: 'llama3.2:3b',
    modelIndex: 1,
    modelCount: 2,
  });
  const modelLine = page.locator('p.muted', { hasText: 'Modèle : ' });
  await until(async () => (await modelLine.textContent()) === 'Modèle : llama3.2:3b (1/2)' || undefined, 'la ligne du modèle');
  assert.equal(await page.locator('.progress-stat').count(), 0);
  assert.equal(await bar.evaluate((b) => b.style.width), '0%');

  const log = await page.locator('.activity-log-line').allTextContents();
  for (let i = 1; i < log.length; i += 1) assert.notEqual(log[i], log[i - 1], `ligne répétée : ${log[i]}`);
  assert.equal(log.filter((l) => l === 'Récupération du manifeste…').length, 1, log.join(' | '));
  const order = ["Ollama est prêt.", 'Modèle 1 sur 2 : llama3.2:3b', 'Préparation du modèle llama3.2:3b…', 'Récupération du manifeste…', 'Téléchargement : 512.0 Mo / 2.0 Go (25 %)'];
  assert.deepEqual(log.filter((l) => order.includes(l)), [...order, 'Modèle 1 sur 2 : llama3.2:3b'], log.join(' | '));
  assert.equal(log[0], "Démarrage d'Ollama…");

  // The clock counts while the run goes on.
  const before = await page.locator('.progress-elapsed').textContent();
  await page.clock.fastForward(65000);
  await until(async () => (await page.locator('.progress-elapsed').textContent()) !== before || undefined, 'le temps écoulé');
  assert.match(await page.locator('.progress-elapsed').textContent(), /^Temps écoulé : 1 min \d+ s$/);

  host.ollama.write('go', '');
  await reachStep(page, 'Lier votre compte');
  assert.deepEqual(host.ollama.calls(), ['serve', 'pull llama3.2:3b', 'pull gemma2:2b']);
  assert.equal(await page.locator('.error-banner').count(), 0);
  assert.equal(await page.locator('.pairing-recap').textContent(), 'Modèle par défaut : llama3.2:3b');

  // A refused code: the backend's own words, the fields kept; the button
  // stays disabled while the call runs.
  let answer;
  backend.push(PAIRING, { status: 400, body: 'Code de pairing expiré ou inconnu', type: 'text/plain', gate: new Promise((r) => (answer = r)) });
  const code = page.getByLabel('Code de pairing');
  const name = page.getByLabel('Nom du PC');
  assert.equal(await name.inputValue(), 'Mon PC');
  assert.equal(await button(page, 'Lier ce PC').isDisabled(), true);
  await code.fill('zzzz-0000');
  assert.equal(await code.inputValue(), 'ZZZZ-0000');
  await button(page, 'Lier ce PC').click();
  await until(() => backend.requests.some((r) => r.path === PAIRING) || undefined, 'la demande de pairing');
  assert.equal(await button(page, 'Lier ce PC').isDisabled(), true);
  answer();
  const banner = page.locator('.error-banner');
  await until(async () => (await banner.count()) === 1 || undefined, "le texte d'erreur");
  assert.equal(await banner.textContent(), 'Code de pairing expiré ou inconnu');
  assert.equal(await banner.getAttribute('role'), 'alert');
  assert.equal(await code.inputValue(), 'ZZZZ-0000');
  assert.equal(await button(page, 'Lier ce PC').isDisabled(), false);

  // Lower case with blanks after it, an empty name, Enter in the code field.
  await name.fill('');
  await code.fill('abcd-1234  ');
  await code.press('Enter');
  await until(async () => (await page.locator('main.app.app--dashboard .card--wide .dashboard').count()) === 1 || undefined, 'le tableau de bord');
  assert.equal(await page.locator('.steps').count(), 0);
  assert.equal(await page.locator('.error-banner').count(), 0);
  const sent = backend.bodies(PAIRING);
  assert.equal(sent.length, 2);
  assert.deepEqual({ code: sent[1].code, name: sent[1].name, default_model: sent[1].default_model }, {
    code: 'ABCD-1234',
    name: '',
    default_model: 'llama3.2:3b',
  });
  assert.equal(sent[0].code, 'ZZZZ-0000');

  // Unpaired from the dashboard: back to pairing, the code cleared, the name as typed.
  // One click: nothing the late answers bring moves the button once it is shown.
  let asked = false;
  page.once('dialog', (d) => {
    asked = true;
    d.accept();
  });
  await button(page, 'Délier ce PC').click();
  await until(() => asked || undefined, 'la question de déliaison', 15000);
  await until(async () => (await page.locator('h1', { hasText: 'Lier votre compte' }).count()) === 1 || undefined, "l'étape de liaison");
  assert.equal(await page.locator('.dashboard').count(), 0);
  assert.equal(await page.getByLabel('Code de pairing').inputValue(), '');
  assert.equal(await page.getByLabel('Nom du PC').inputValue(), '');
  assert.equal(await page.locator('.error-banner').count(), 0);
});

// A data folder the host cannot make: its text names the step, the folder and
// what is in the way; the step and the typed text stay.
test('a data folder under a file is refused with the step and the path', async () => {
  host = await startHost();
  const { page } = host;
  await reachStep(page, 'Bienvenue', { focused: false });
  await button(page, 'Commencer').click();
  await reachStep(page, 'Dossier de données');
  const field = page.getByLabel('Emplacement principal');
  await until(async () => (await field.inputValue()) !== '' || undefined, 'le dossier par défaut');
  const file = join(host.home, 'notes.txt');
  writeFileSync(file, 'pas un dossier');
  const wanted = join(file, 'Tolvaranix');
  await field.fill(wanted);
  await button(page, 'Continuer').click();
  const banner = page.locator('.error-banner');
  await until(async () => (await banner.count()) === 1 || undefined, "le refus du dossier");
  assert.equal(await banner.textContent(), `Dossier de données : impossible de créer ${wanted} (${file} n'est pas un dossier)`);
  assert.equal(await heading(page), 'Dossier de données');
  assert.equal(await field.inputValue(), wanted);
  assert.equal(await button(page, 'Continuer').isDisabled(), false);
});

test('a failed preparation is retried with the saved selection', async () => {
  host = await startHost({ modelServer: { files: { pull_exit: '1' } }, clock: true });
  const { page } = host;
  await throughModels(page);
  await button(page, 'Installer et télécharger').click();
  await reachStep(page, "Préparation de l'IA");

  const banner = page.locator('.error-banner');
  await until(async () => (await banner.count()) === 1 || undefined, "l'échec");
  assert.equal(await banner.textContent(), 'Échec du téléchargement du modèle llama3.2:3b');
  assert.equal(await banner.getAttribute('role'), 'alert');

  // The clock stops with the run.
  const stopped = await page.locator('.progress-elapsed').textContent();
  await page.clock.fastForward(5000);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await page.locator('.progress-elapsed').textContent(), stopped);

  host.ollama.write('pull_exit', '0');
  await button(page, 'Réessayer').click();
  await reachStep(page, 'Lier votre compte');
  assert.equal(await page.locator('.error-banner').count(), 0);
  assert.deepEqual(host.ollama.calls(), ['serve', 'pull llama3.2:3b', 'pull llama3.2:3b']);
});

// A download that takes a while and then fails: the clock counts while it
// runs and stands at the failure's time afterwards.
test('the clock counts while a step runs and stops at its failure', async () => {
  host = await startHost({ modelServer: { files: { pull_script: 'wait go\n', pull_exit: '1' } }, clock: true });
  const { page } = host;
  await throughModels(page);
  await button(page, 'Installer et télécharger').click();
  await reachStep(page, "Préparation de l'IA");
  const elapsed = page.locator('.progress-elapsed');
  const shown = () => elapsed.textContent();
  await until(async () => host.ollama.calls().includes('pull llama3.2:3b') || undefined, 'le téléchargement lancé');

  // Three steps of 4 s: each shows a later time than the one before.
  const seen = [await shown()];
  for (let i = 0; i < 3; i += 1) {
    await page.clock.runFor(4000);
    await until(async () => (await shown()) !== seen.at(-1) || undefined, `le temps écoulé après ${String(4 * (i + 1))} s`);
    seen.push(await shown());
  }
  const seconds = (text) => Number(/^Temps écoulé : (\d+) s$/.exec(text)?.[1]);
  const counted = seen.map(seconds);
  for (let i = 1; i < counted.length; i += 1) assert.ok(counted[i] >= counted[i - 1] + 3, seen.join(' | '));
  assert.ok(counted.at(-1) >= 12, seen.join(' | '));

  host.ollama.write('go', '');
  const banner = page.locator('.error-banner');
  await until(async () => (await banner.count()) === 1 || undefined, "l'échec");
  const stopped = await shown();
  assert.ok(seconds(stopped) >= counted.at(-1), `${stopped} après ${seen.join(' | ')}`);
  await page.clock.runFor(10000);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await shown(), stopped);
});

test('stored credentials open the dashboard at once', async () => {
  backend = await startFakeBackend();
  host = await startHost({
    backendUrl: backend.url,
    credentials: { host_id: 'host-déjà', device_secret: 'secret-déjà', supabase_url: backend.url },
  });
  const { page } = host;
  await until(async () => (await page.locator('main.app.app--dashboard .card--wide .dashboard').count()) === 1 || undefined, 'le tableau de bord');
  assert.equal(await page.locator('.steps').count(), 0);
  assert.equal(await page.getByRole('heading', { name: 'Bienvenue' }).count(), 0);
});

test('the models step: the default follows the ticks, nothing ticked disables the install', async () => {
  host = await startHost();
  const { page } = host;
  await throughModels(page);
  const card = (name) => page.locator('label.model-card', { hasText: name });
  const summary = () => page.locator('.selection-summary').textContent();
  const ticked = () =>
    page.locator('label.model-card--selected .model-card__title strong').allTextContents();
  const defaultCard = () => page.locator('.model-card__default--on').evaluateAll((b) => b.map((x) => x.closest('label').querySelector('strong').textContent));

  await until(async () => (await ticked()).length === 1 || undefined, 'la sélection lue');
  assert.deepEqual(await ticked(), ['Llama 3.2 · 3B']);
  assert.deepEqual(await defaultCard(), ['Llama 3.2 · 3B']);
  assert.equal(await summary(), '1 modèle(s) sélectionné(s) · ~2.0 Go à télécharger · 8 Go RAM recommandés');

  // A tick appends and shows the advice for the ticked card.
  await card('Gemma 2 · 2B').click();
  await card('Phi-3 Mini').click();
  assert.deepEqual(await ticked(), ['Llama 3.2 · 3B', 'Gemma 2 · 2B', 'Phi-3 Mini']);
  await until(async () => (await card('Phi-3 Mini').locator('.quant-advice__tag').count()) === 1 || undefined, 'le conseil de quantification');

  // "Définir par défaut" does not untick its card.
  await card('Gemma 2 · 2B').getByRole('button', { name: 'Définir par défaut' }).click();
  assert.deepEqual(await defaultCard(), ['Gemma 2 · 2B']);
  assert.deepEqual(await ticked(), ['Llama 3.2 · 3B', 'Gemma 2 · 2B', 'Phi-3 Mini']);

  // Unticking the default moves it to the first remaining id.
  await card('Gemma 2 · 2B').click();
  assert.deepEqual(await defaultCard(), ['Llama 3.2 · 3B']);
  await card('Phi-3 Mini').click();
  await card('Llama 3.2 · 3B').click();
  assert.deepEqual(await ticked(), []);
  assert.equal(await summary(), '0 modèle(s) sélectionné(s) · ~0.0 Go à télécharger · 0 Go RAM recommandés');
  assert.equal(await button(page, 'Installer et télécharger').isDisabled(), true);

  // A ticked default that is not the one marked: the page's own check.
  await card('Phi-3 Mini').click();
  assert.deepEqual(await defaultCard(), []);
  await button(page, 'Installer et télécharger').click();
  const banner = page.locator('.error-banner');
  assert.equal(await banner.textContent(), 'Le modèle par défaut doit être coché.');
  assert.equal(await banner.getAttribute('role'), 'alert');

  // The filter hides what the RAM cannot carry; hidden cards stay ticked.
  const ram = await page.evaluate(() => window.__TOLVARANIX__.invoke('get_hardware_info', {}).then((h) => h.totalRamGb));
  const filter = page.getByLabel(`Masquer les modèles non recommandés pour ${String(ram)} Go RAM`);
  await card('Llama 3.1 · 70B').click();
  await filter.check();
  const hidden = ram < 36;
  assert.equal(await card('Llama 3.1 · 70B').count(), hidden ? 0 : 1);
  assert.match(await summary(), /^2 modèle\(s\) sélectionné\(s\) · ~42\.3 Go/);
});

// No model server anywhere: the preparation fails with the way to install it
// by hand, the bar stops, and the program put where the text says is found
// by "Réessayer" in the same host process.
test('a failed preparation stops, and a program put in place is found by the retry', async () => {
  host = await startHost({ modelServer: { absent: true } });
  const { page } = host;
  await throughModels(page);
  await button(page, 'Installer et télécharger').click();
  await reachStep(page, "Préparation de l'IA");

  const banner = page.locator('.error-banner');
  await until(async () => (await banner.count()) === 1 || undefined, "l'échec");
  assert.match(await banner.textContent(), /^Installation automatique d'Ollama impossible .*~\/\.local\/bin\/ollama.*puis réessayez\.$/);
  const bar = page.locator('.progress-bar');
  assert.equal(await bar.getAttribute('class'), 'progress-bar progress-bar--failed');
  assert.equal(await page.locator('.progress-status').textContent(), "Échec : Démarrage d'Ollama");
  assert.equal(await button(page, 'Réessayer').count(), 1);
  assert.equal(await button(page, 'Continuer sans IA locale').count(), 1);

  // A second try without the program fails the same way.
  await button(page, 'Réessayer').click();
  await until(async () => (await button(page, 'Réessayer').count()) === 1 || undefined, 'le second échec');
  assert.match(await banner.textContent(), /^Installation automatique d'Ollama impossible/);

  host.ollama.place();
  await button(page, 'Réessayer').click();
  await reachStep(page, 'Lier votre compte');
  assert.deepEqual(host.ollama.calls(), ['serve', 'pull llama3.2:3b']);
  assert.equal(await page.locator('.error-banner').count(), 0);
});

// Going on without local AI: the dashboard says it is missing, with the same
// text and retry, and the retry starts the program once it is in place.
test('the dashboard shows the missing local AI and starts it once put in place', async () => {
  backend = await startFakeBackend();
  host = await startHost({ backendUrl: backend.url, modelServer: { absent: true } });
  const { page } = host;
  await throughModels(page);
  await button(page, 'Installer et télécharger').click();
  await until(async () => (await button(page, 'Continuer sans IA locale').count()) === 1 || undefined, "l'échec");
  await button(page, 'Continuer sans IA locale').click();
  await reachStep(page, 'Lier votre compte');
  assert.equal(await page.locator('.error-banner').count(), 0);
  await page.getByLabel('Code de pairing').fill('ABCD-1234');
  await button(page, 'Lier ce PC').click();

  const missing = page.locator('.local-ai-missing');
  await until(async () => (await missing.count()) === 1 || undefined, "l'IA locale absente");
  assert.equal(await missing.locator('h2').textContent(), 'IA locale absente');
  assert.match(await missing.locator('p').textContent(), /^Installez Ollama à la main : .*~\/\.local\/bin\/ollama/);
  const ollamaCard = page.locator('.status-pill', { hasText: 'Ollama' });
  assert.equal(await ollamaCard.locator('.status-pill__detail').textContent(), 'Absent');

  // Without the program: the host's own text beside the button.
  await button(page, 'Réessayer').click();
  await until(
    async () => /^Installation automatique d'Ollama impossible/.test(await missing.locator('p').textContent()) || undefined,
    "le texte de l'échec",
  );
  assert.equal(await button(page, 'Réessayer').isDisabled(), false);

  host.ollama.place();
  await button(page, 'Réessayer').click();
  await until(async () => (await missing.count()) === 0 || undefined, "l'IA locale démarrée");
  assert.equal(await ollamaCard.locator('.status-pill__detail').textContent(), '0 modèle(s)');
  assert.deepEqual(host.ollama.calls(), ['serve']);
});
