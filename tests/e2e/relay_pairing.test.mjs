// Pairing, re-pairing and unpairing from the page with the relay services
// wired as in the program: a real relay session and heartbeat against the
// relay tests' cloud backend.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeCloud, startHost } from './support.mjs';

let host;
let cloud;
let page;

// Polls `probe` until it answers something other than undefined/false.
async function until(probe, what, limit = 60000) {
  const end = Date.now() + limit;
  let last;
  for (;;) {
    last = await probe();
    if (last !== undefined && last !== false) return last;
    if (Date.now() > end) throw new Error(`attendu : ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const heading = () => page.locator('main.app h1').first().textContent();
const button = (name) => page.getByRole('button', { name, exact: true });
const relayCard = () => page.locator('.status-pill', { hasText: 'Relay' }).locator('.status-pill__detail').textContent();
const openSessions = (state) => state.sessions.filter((s) => s.open).map((s) => s.host);
const beats = (state, id) => state.heartbeats.filter((h) => h === id).length;

// The state once the sessions and heartbeats settle as `ok` says.
async function cloudUntil(ok, what) {
  return until(async () => {
    const state = await cloud.state();
    return ok(state) ? state : undefined;
  }, what);
}

before(async () => {
  cloud = await startFakeCloud();
  host = await startHost({ backendUrl: cloud.url, modelServer: { absent: true }, extraEnv: { TLX_HARNESS_RELAY: '1' } });
  page = host.page;
});

after(async () => {
  // The cloud closes even when the host's end fails the file.
  try {
    await host?.stop();
  } finally {
    await cloud?.close();
  }
});

test('pairing, re-pairing and unpairing drive one relay session and its heartbeat', async () => {
  // Through the onboarding without local AI, up to the pairing step.
  await until(async () => (await heading()) === 'Bienvenue' || undefined, 'la bienvenue');
  await button('Commencer').click();
  await until(async () => (await heading()) === 'Dossier de données' || undefined, 'le dossier');
  const field = page.getByLabel('Emplacement principal');
  await until(async () => (await field.inputValue()) !== '' || undefined, 'le dossier par défaut');
  await button('Continuer').click();
  await until(async () => (await heading()) === 'Choisir vos modèles' || undefined, 'les modèles');
  await button('Installer et télécharger').click();
  await until(async () => (await button('Continuer sans IA locale').count()) === 1 || undefined, "l'échec attendu");
  await button('Continuer sans IA locale').click();
  await until(async () => (await heading()) === 'Lier votre compte' || undefined, 'le pairing');
  assert.deepEqual(await cloud.state(), { sessions: [], heartbeats: [] });

  // A refusal whose body says nothing is told with its status; the step stays.
  await cloud.refuse(401);
  await page.getByLabel('Code de pairing').fill('ABCD-0000');
  await button('Lier ce PC').click();
  await until(
    async () => (await page.locator('.error-banner').textContent().catch(() => null)) === 'Le cloud a refusé la demande (401)' || undefined,
    'le refus et son statut',
  );
  assert.equal(await heading(), 'Lier votre compte');
  assert.deepEqual(await cloud.state(), { sessions: [], heartbeats: [] });

  // The pairing starts the session and the heartbeat loop for the new host.
  await cloud.pair('host-un');
  await page.getByLabel('Code de pairing').fill('ABCD-1234');
  await button('Lier ce PC').click();
  await until(async () => (await page.locator('.host-id').textContent().catch(() => null)) === 'host-un' || undefined, "l'identifiant");
  await cloudUntil((s) => openSessions(s).join() === 'host-un' && beats(s, 'host-un') >= 3, 'une session et des heartbeats pour host-un');
  await until(async () => (await relayCard()) === 'Connecté' || undefined, 'le relay connecté');

  // A second pairing while paired: the first session ends, one for the new id.
  await cloud.pair('host-deux');
  const paired = await page.evaluate((url) =>
    window.__TOLVARANIX__.invoke('complete_pairing', { code: 'EFGH-5678', name: 'Poste', supabaseUrl: url }).then(
      (c) => c.hostId ?? c.host_id ?? JSON.stringify(c),
      (e) => `échec : ${String(e)}`,
    ), cloud.url);
  assert.equal(paired, 'host-deux');
  const repaired = await cloudUntil(
    (s) => openSessions(s).join() === 'host-deux' && beats(s, 'host-deux') >= 3,
    'une seule session ouverte, celle de host-deux, et ses heartbeats',
  );
  assert.ok(repaired.sessions.some((s) => s.host === 'host-un' && !s.open), 'la session de host-un fermée');
  assert.equal(repaired.sessions.filter((s) => s.host === 'host-deux').length, 1);
  const firstBeats = beats(repaired, 'host-un');
  await until(async () => (await page.locator('.host-id').textContent().catch(() => null)) === 'host-deux' || undefined, 'le nouvel identifiant');
  await until(async () => (await relayCard()) === 'Connecté' || undefined, 'le relay reconnecté');

  // Unpairing ends the session and the heartbeat; the page is back at pairing.
  page.once('dialog', (d) => d.accept());
  await button('Délier ce PC').click();
  await until(async () => (await heading()) === 'Lier votre compte' || undefined, 'le retour au pairing');
  const unpaired = await cloudUntil((s) => openSessions(s).length === 0, 'plus aucune session ouverte');
  // Several heartbeat periods later, no host sends any more.
  await new Promise((r) => setTimeout(r, 2500));
  const later = await cloud.state();
  assert.equal(beats(later, 'host-un'), firstBeats, 'plus de heartbeat pour host-un');
  assert.equal(beats(later, 'host-deux'), beats(unpaired, 'host-deux'), 'plus de heartbeat après la déliaison');
  assert.equal(later.sessions.length, unpaired.sessions.length, 'aucune session rouverte');
});
