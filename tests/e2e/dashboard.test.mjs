// The dashboard against the real host core: stored credentials open it at
// once, "host-status" events and the 12 s poll drive what it shows, the
// update panel follows the backend's release manifest, links go through the
// host's URL opener, and unpairing asks first. The page's clock is paused
// for the whole file, so the poll runs only when a test moves time on.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeBackend, startHost } from './support.mjs';

const HOST_ID = 'pc 7/é?x';
const T0 = Date.parse('2026-03-02T10:00:00Z');

let backend;
let host;
let page;
// The fake time now: the clock starts paused at T0.
let now = T0;

const credentials = (url) => ({ host_id: HOST_ID, device_secret: 'secret-de-test', supabase_url: url });

// Calls the page sends are counted by command; a command in the held list
// waits until released (the host answers it only then). "event:<name>" in
// the list drops the host's events of that name until it is released (the
// host emits "host-status" on its own).
function watchCalls(page) {
  return page.addInitScript(() => {
    const send = WebSocket.prototype.send;
    const held = new Set(JSON.parse(sessionStorage.getItem('tlx-hold') ?? '[]'));
    const waiting = [];
    const onmessage = Object.getOwnPropertyDescriptor(WebSocket.prototype, 'onmessage');
    Object.defineProperty(WebSocket.prototype, 'onmessage', {
      configurable: true,
      get() {
        return onmessage.get.call(this);
      },
      set(handler) {
        onmessage.set.call(this, (e) => {
          try {
            const message = JSON.parse(e.data);
            if (message.kind === 'event' && held.has(`event:${message.event}`)) return undefined;
            const cmd = message.kind === 'transport-reply' ? bySeq.get(message.seq) : undefined;
            if (cmd) window.__answered[cmd] = (window.__answered[cmd] ?? 0) + 1;
          } catch {}
          return handler(e);
        });
      },
    });
    window.__sent = {};
    window.__answered = {};
    const bySeq = new Map();
    WebSocket.prototype.send = function (data) {
      let cmd = null;
      try {
        // The harness's transport wraps each call as {seq, message}.
        const frame = JSON.parse(data);
        cmd = JSON.parse(frame.message).cmd;
        if (cmd) bySeq.set(frame.seq, cmd);
      } catch {}
      if (cmd) window.__sent[cmd] = (window.__sent[cmd] ?? 0) + 1;
      if (cmd && held.has(cmd)) {
        waiting.push({ cmd, go: () => send.call(this, data) });
        return;
      }
      return send.call(this, data);
    };
    window.__hold = (cmd) => held.add(cmd);
    window.__release = (cmd) => {
      held.delete(cmd);
      for (const w of waiting.splice(0)) {
        if (w.cmd === cmd) w.go();
        else waiting.push(w);
      }
    };
  });
}

const sent = (cmd) => page.evaluate((c) => window.__sent?.[c] ?? 0, cmd);
const answered = (cmd) => page.evaluate((c) => window.__answered?.[c] ?? 0, cmd);

async function until(read, want, what) {
  const end = Date.now() + 20000;
  let seen;
  for (;;) {
    seen = await read();
    if (JSON.stringify(seen) === JSON.stringify(want) || Date.now() > end) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual(seen, want, what);
}

const text = (selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
const texts = (selector) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), selector);
const button = (name) => page.getByRole('button', { name, exact: true });

const invoke = (cmd, args = {}) =>
  page.evaluate(
    async ([c, a]) => {
      try {
        return { ok: await window.__TOLVARANIX__.invoke(c, a) };
      } catch (e) {
        return { err: String(e) };
      }
    },
    [cmd, args],
  );

// A whole status as the host sends it.
const status = (over = {}) => ({
  hostId: HOST_ID,
  ollamaInstalled: true,
  ollamaRunning: true,
  models: ['llama3.2:3b', 'nomic-embed-text:latest'],
  defaultModel: 'llama3.2:3b',
  relayConnected: true,
  cloudSynced: true,
  lastHeartbeatAt: new Date(now - 42000).toISOString(),
  lastHeartbeatError: null,
  lastRelayError: null,
  activeSessions: 0,
  webViewers: 0,
  servicesRunning: true,
  diskFreeGb: null,
  lastRequestMetrics: null,
  cloudProviders: [],
  backgroundJobs: 0,
  airGapped: false,
  watcherNote: null,
  ...over,
});

const emitStatus = (over) => host.emit('host-status', status(over));

// Headline, dot and the three cards as [class modifier, detail].
const overview = () =>
  page.evaluate(() => ({
    headline: document.querySelector('.dashboard h1')?.textContent,
    dot: document.querySelector('.live-dot')?.className,
    cards: [...document.querySelectorAll('.status-pill')].map((c) => [
      c.className.replace('status-pill status-pill--', ''),
      c.querySelector('.status-pill__detail')?.textContent ?? null,
    ]),
  }));

async function reopen({ hold = [] } = {}) {
  await page.evaluate((h) => sessionStorage.setItem('tlx-hold', JSON.stringify(h)), hold);
  await page.reload();
  await page.waitForSelector('.dashboard h1');
}

before(async () => {
  backend = await startFakeBackend();
  host = await startHost({ credentials: credentials(backend.url), backendUrl: backend.url });
  page = host.page;
  await page.setViewportSize({ width: 520, height: 780 });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(host.pageUrl).origin });
  await watchCalls(page);
  // Far enough back that a loaded machine cannot pass T0 before the pause.
  await page.clock.install({ time: T0 - 600_000 });
  await page.clock.pauseAt(T0);
  await reopen();
});

after(async () => {
  // The backend closes even when the host's end fails the file.
  try {
    await host?.stop();
  } finally {
    await backend?.close();
  }
});

test('stored credentials open the dashboard: tabs that fit the window, the host status', async () => {
  await until(() => text('.host-id'), HOST_ID, 'identifiant du host');
  assert.equal(await text('.dashboard h1'), 'Partiellement actif');
  assert.equal(await text('.dashboard__subtitle'), 'Host v0.2.6 · En attente de clients');
  assert.equal(await sent('start_background_services'), 1);

  const tabs = await page.evaluate(() => {
    const list = document.querySelector('[role="tablist"]');
    const box = list.getBoundingClientRect();
    return {
      label: list.getAttribute('aria-label'),
      tabs: [...list.querySelectorAll('[role="tab"]')].map((t) => {
        const r = t.getBoundingClientRect();
        // Boxes fall on fractions of a pixel: half a pixel is no cut.
        const whole = t.scrollWidth <= t.clientWidth && r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
        return [t.textContent, t.getAttribute('aria-selected'), whole];
      }),
      overflow: document.documentElement.scrollWidth - window.innerWidth,
    };
  });
  assert.deepEqual(tabs, {
    label: 'Sections',
    tabs: [
      ['État', 'true', true],
      ['Chat local', 'false', true],
      ['Modèles', 'false', true],
      ['Contexte', 'false', true],
      ['Revue code', 'false', true],
      ['Projets', 'false', true],
      ['Journal', 'false', true],
    ],
    overflow: 0,
  });
  const shots = process.env.TLX_TEST_TMP;
  if (shots) {
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: join(shots, 'e2e-dashboard.png'), fullPage: true });
  }
});

test('before the first status: partial, nothing running, no identifier, and no generation text yet', async () => {
  await reopen({ hold: ['get_host_status', 'event:host-status'] });
  await until(() => text('.dashboard__subtitle'), 'Host v0.2.6 · En attente de clients', 'sous-titre');
  assert.deepEqual(await overview(), {
    headline: 'Partiellement actif',
    dot: 'live-dot live-dot--partial',
    cards: [
      ['off', 'Absent'],
      ['off', 'Reconnexion…'],
      ['off', '—'],
    ],
  });
  assert.deepEqual(await texts('.panel__empty'), [
    'Démarrez Ollama pour voir les modèles.',
    'Aucun client. Ouvrez le chat web depuis votre navigateur.',
  ]);
  assert.equal(await page.locator('.host-id').count(), 0);
  assert.equal(await button('Nouveau chat').isDisabled(), true);

  await page.evaluate(() => window.__release('get_host_status'));
  await until(() => text('.host-id'), HOST_ID, 'identifiant après le premier état');
  assert.equal(await button('Nouveau chat').isDisabled(), false);
  assert.deepEqual(await texts('.panel__empty'), [
    'Aucune génération encore. Lancez un chat pour voir tokens/s, latence et RAM.',
    'Démarrez Ollama pour voir les modèles.',
    'Aucun client. Ouvrez le chat web depuis votre navigateur.',
  ]);
});

// Every late answer grows the status above or below; the actions stay where
// they were first drawn, so a click never lands where a button was.
test('the actions do not move as the late answers come in', async () => {
  const late = ['get_host_status', 'event:host-status', 'check_for_updates', 'get_host_settings', 'plugin:app|version'];
  await reopen({ hold: late });
  const places = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('.dashboard__actions button')].map((b) => {
        const r = b.getBoundingClientRect();
        return [b.textContent, Math.round(r.top), Math.round(r.left)];
      }),
    );
  const first = await places();
  assert.deepEqual(first.map(([name]) => name), ['Ouvrir le tableau de bord web', 'Nouveau chat', 'Délier ce PC']);
  for (const cmd of late) await page.evaluate((c) => window.__release(c), cmd);
  // The released status answer replaces an event: it lands before the one emitted here.
  await until(async () => (await answered('get_host_status')) === (await sent('get_host_status')), true, 'les réponses en cours');
  // The page's next poll (every 12 s) would replace the status emitted here
  // before a loaded machine has shown it: held until the test ends.
  await page.evaluate(() => window.__hold('get_host_status'));
  await emitStatus({
    ollamaInstalled: false,
    ollamaRunning: false,
    webViewers: 2,
    diskFreeGb: 15.9,
    lastRelayError: 'Relais injoignable',
    lastHeartbeatError: 'HTTP 503',
    lastRequestMetrics: { model: 'llama3.2:3b', tokensPerSecond: 41.5, latencyMs: 12345, ramUsedGb: 3.2, completionTokens: 128, completedAt: new Date(now - 120000).toISOString() },
  });
  await until(() => text('.host-id'), HOST_ID, 'identifiant');
  await until(() => page.locator('.local-ai-missing').count(), 1, 'IA locale absente');
  await until(() => page.locator('.panel--error[role="alert"]').count(), 1, 'erreurs');
  assert.deepEqual(await places(), first);
  await reopen();
});

test('air-gapped settings: the headline says so before any status', async () => {
  const settings = (await invoke('get_host_settings')).ok;
  assert.ok(settings, 'réglages lus');
  assert.deepEqual(await invoke('save_host_settings', { settings: { ...settings, airGapped: true } }), { ok: null });
  try {
    await reopen({ hold: ['get_host_status', 'event:host-status'] });
    await until(() => text('.dashboard h1'), 'Mode air-gapped', 'titre air-gapped');
    assert.equal(await text('.dashboard__subtitle'), 'Host v0.2.6 · Chat local uniquement — relay et cloud désactivés');
    await page.evaluate(() => window.__release('get_host_status'));
    await until(() => text('.host-id'), HOST_ID, 'premier état');
    assert.deepEqual((await overview()).cards.slice(1), [
      ['off', 'Désactivé'],
      ['off', 'Désactivé'],
    ]);
  } finally {
    await invoke('save_host_settings', { settings: { ...settings, airGapped: false } });
  }
  await reopen();
  await until(() => text('.dashboard h1'), 'Partiellement actif', 'retour hors air-gapped');
});

test('"host-status" events drive the headline, the cards and the panels', async () => {
  await until(() => text('.host-id'), HOST_ID, 'premier état');
  const cases = [
    [{}, 'En ligne', 'live-dot live-dot--on', [['ok', '2 modèle(s)'], ['ok', 'Connecté'], ['ok', 'il y a 42 s']]],
    [{ cloudSynced: false }, 'Partiellement actif', 'live-dot live-dot--partial', [['ok', '2 modèle(s)'], ['ok', 'Connecté'], ['off', 'il y a 42 s']]],
    [{ ollamaRunning: false, airGapped: true }, 'Mode air-gapped', 'live-dot live-dot--partial', [['warn', 'Arrêté'], ['off', 'Désactivé'], ['off', 'Désactivé']]],
    [{ airGapped: true }, 'Mode air-gapped', 'live-dot live-dot--on', [['ok', '2 modèle(s)'], ['off', 'Désactivé'], ['off', 'Désactivé']]],
    [{ ollamaInstalled: false, ollamaRunning: false, lastHeartbeatAt: new Date(now - 4000).toISOString() }, 'Partiellement actif', 'live-dot live-dot--partial', [['off', 'Absent'], ['ok', 'Connecté'], ['ok', "à l'instant"]]],
  ];
  for (const [over, headline, dot, cards] of cases) {
    await emitStatus(over);
    await until(overview, { headline, dot, cards }, JSON.stringify(over));
  }

  await emitStatus({
    activeSessions: 2,
    webViewers: 3,
    diskFreeGb: 15.9,
    lastRelayError: 'Relais injoignable',
    lastHeartbeatError: 'HTTP 503',
    lastRequestMetrics: { model: 'llama3.2:3b', tokensPerSecond: 41.5, latencyMs: 12345, ramUsedGb: 3.2, completionTokens: 128, completedAt: new Date(now - 120000).toISOString() },
  });
  await until(() => text('.dashboard__subtitle'), 'Host v0.2.6 · 2 chats actifs', 'sous-titre');
  assert.deepEqual(await texts('.session-item'), ['3 onglets web ouverts', 'Génération IA en cours', 'Génération IA en cours']);
  assert.equal(await text('.dashboard .panel__meta'), 'Espace disque libre (modèles) : 15.9 Go');
  assert.deepEqual(await texts('.metric-card'), ['41.5tokens/s', '12.3 slatence', '3.2 GoRAM utilisée']);
  assert.equal(await text('[aria-label="Dernière requête"] .muted'), 'Modèle llama3.2:3b · 128 tokens générés · il y a 2 min');
  assert.deepEqual(await texts('.model-chip'), ['llama3.2:3bdéfaut', 'nomic-embed-text:latest']);
  assert.deepEqual(await texts('.panel--error[role="alert"] .error-line'), ['Relay : Relais injoignable', 'Cloud : HTTP 503']);

  await emitStatus({ webViewers: 1, models: [], defaultModel: 'nomic-embed-text' });
  await until(() => text('.dashboard__subtitle'), 'Host v0.2.6 · 1 navigateur connecté', 'un navigateur');
  assert.deepEqual(await texts('.session-item'), ['1 onglet web ouvert']);
  assert.deepEqual(await texts('.panel__empty'), [
    'Aucune génération encore. Lancez un chat pour voir tokens/s, latence et RAM.',
    'Aucun modèle listé — tirez un modèle depuis le setup.',
  ]);
  assert.equal(await page.locator('.panel--error').count(), 0);
});

test('the status is asked again every 12 s, and the answer replaces an event', async () => {
  // An answer still on its way (a loaded machine) would replace the event early.
  const before = await sent('get_host_status');
  await until(async () => (await answered('get_host_status')) === before, true, 'les réponses en cours');
  await emitStatus({});
  await until(() => text('.dashboard h1'), 'En ligne', 'état émis');
  await page.clock.runFor(11999);
  now += 11999;
  assert.equal(await sent('get_host_status'), before);
  assert.equal(await text('.dashboard h1'), 'En ligne');
  await page.clock.runFor(1);
  now += 1;
  assert.equal(await sent('get_host_status'), before + 1);
  await until(() => text('.dashboard h1'), 'Partiellement actif', "l'état du host");
  await page.clock.runFor(12000);
  now += 12000;
  assert.equal(await sent('get_host_status'), before + 2);
});

test('tabs: each slot mounts its view, the action block stays, focus goes to the content', async () => {
  const panel = () =>
    page.evaluate(() => {
      const p = document.querySelector('[role="tabpanel"]');
      return {
        labelledBy: document.getElementById(p.getAttribute('aria-labelledby'))?.textContent,
        html: p.innerHTML,
        selected: [...document.querySelectorAll('[role="tab"][aria-selected="true"]')].map((t) => t.textContent),
        actions: document.querySelectorAll('.dashboard__actions button').length,
      };
    });
  await page.getByRole('tab', { name: 'Chat local' }).click();
  assert.deepEqual(await panel(), { labelledBy: 'Chat local', html: '', selected: ['Chat local'], actions: 3 });
  for (const name of ['Modèles', 'Contexte', 'Revue code', 'Projets', 'Journal']) {
    await page.getByRole('tab', { name }).click();
    const { html, ...shown } = await panel();
    assert.deepEqual(shown, { labelledBy: name, selected: [name], actions: 3 });
    assert.match(html, /^<section class="(?:[^"]* )?panel[ "]/, name);
  }
  await page.getByRole('tab', { name: 'État' }).click();
  await until(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'État des services', 'focus');

  // Arrows move along the row without opening; Enter opens.
  await page.getByRole('tab', { name: 'État' }).focus();
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Journal');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Chat local');
  assert.deepEqual((await panel()).selected, ['État']);
  await page.keyboard.press('Enter');
  assert.deepEqual((await panel()).selected, ['Chat local']);
  await page.getByRole('tab', { name: 'État' }).click();
});

test('"Copier" puts the identifier on the clipboard and reads "Copié" for 2 s', async () => {
  await until(() => text('.host-id'), HOST_ID, 'identifiant');
  await button('Copier').click();
  await until(() => text('.host-id-row button'), 'Copié', 'après la copie');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), HOST_ID);
  await page.clock.runFor(1999);
  now += 1999;
  assert.equal(await text('.host-id-row button'), 'Copié');
  await page.clock.runFor(1);
  now += 1;
  await until(() => text('.host-id-row button'), 'Copier', 'après 2 s');
});

test('the update panel follows the release manifest', async () => {
  const panel = () =>
    page.evaluate(() => {
      const p = document.querySelector('[aria-label="Mises à jour"]');
      return [...p.querySelectorAll('p, button:not(.btn-ghost)')].map((e) => e.textContent);
    });
  const check = async () => {
    await button('Vérifier').click();
    await until(() => text('[aria-label="Mises à jour"] .btn-ghost'), 'Vérifier', 'fin de la vérification');
  };
  const release = { url: `${backend.url}/files/tolvaranix-host`, signature: 'cGFzIHVuZSBzaWduYXR1cmU=' };
  backend.files['tolvaranix-host'] = '#!/bin/sh\necho nouveau\n';

  backend.manifest = { version: '0.2.6', platforms: { 'linux-x86_64': release } };
  await check();
  assert.deepEqual(await panel(), ['Installée : 0.2.6 · Publiée : 0.2.6', 'Vous avez la dernière version publiée.']);

  backend.manifest = { version: '0.3.0' };
  await check();
  const manual = await panel();
  assert.equal(manual[0], 'Installée : 0.2.6 · Publiée : 0.3.0');
  assert.match(manual[1], /^Version 0\.3\.0 disponible sur le site/);
  assert.equal(manual[2], "Télécharger l'installateur");
  assert.equal(manual.length, 3);
  await host.setOpenFailure(null);
  const opened = host.opened.length;
  await button("Télécharger l'installateur").click();
  await until(() => host.opened.slice(opened), [`${host.addresses.site}/download`], 'page de téléchargement');

  backend.manifest = { version: '0.3.0', platforms: { 'linux-x86_64': release } };
  await check();
  const ready = await panel();
  assert.equal(ready.length, 3);
  assert.equal(ready[0], 'Installée : 0.2.6 · Publiée : 0.3.0');
  assert.equal(ready[1], 'Mise à jour 0.3.0 disponible — installation automatique possible.');
  assert.equal(ready[2], 'Installer maintenant');
  // The release is not signed with the program's key: the host refuses it
  // and its text comes up over the actions.
  await button('Installer maintenant').click();
  await page.waitForSelector('.dashboard__actions .error-banner[role="alert"]');
  const banner = await text('.dashboard__actions .error-banner');
  assert.ok(banner.length > 0);
  assert.deepEqual(await invoke('install_host_update'), { err: banner });
  assert.equal(await button('Installer maintenant').isDisabled(), false);
  backend.manifest = null;
});

test('links: a failed opening is told, the next one clears it, the chat address is encoded', async () => {
  await host.setOpenFailure('aucun navigateur par défaut');
  const opened = host.opened.length;
  await button('Ouvrir le tableau de bord web').click();
  await until(
    () => text('.dashboard__actions .error-banner[role="alert"]'),
    "Impossible d'ouvrir le navigateur : aucun navigateur par défaut",
    'bannière',
  );
  await host.setOpenFailure(null);
  await button('Nouveau chat').click();
  await until(() => host.opened.slice(opened), [`${host.addresses.site}/dashboard`, `${host.addresses.site}/chat/pc%207%2F%C3%A9%3Fx`], 'adresses ouvertes');
  await until(() => page.locator('.dashboard__actions .error-banner').count(), 0, 'bannière effacée');
});

test('unpairing asks first: refused, nothing; accepted, the host forgets the PC and the dashboard goes', async () => {
  const question = 'Délier ce PC ? Vous devrez refaire le pairing pour reconnecter le host.';
  const asked = [];
  page.once('dialog', (d) => {
    asked.push(d.message());
    d.dismiss();
  });
  await button('Délier ce PC').click();
  assert.deepEqual(asked, [question]);
  assert.equal(await sent('unpair_host'), 0);
  assert.equal((await invoke('get_credentials')).ok?.host_id, HOST_ID);

  await page.evaluate(() => window.__hold('unpair_host'));
  page.once('dialog', (d) => {
    asked.push(d.message());
    d.accept();
  });
  await button('Délier ce PC').click();
  await until(() => text('.dashboard__actions .btn-ghost'), 'Déliaison…', 'pendant la déliaison');
  assert.equal(await page.locator('.dashboard__actions .btn-ghost').isDisabled(), true);
  await page.evaluate(() => window.__release('unpair_host'));
  await until(() => page.locator('.dashboard').count(), 0, 'le tableau de bord part');
  assert.deepEqual(asked, [question, question]);
  assert.deepEqual(await invoke('get_credentials'), { ok: null });
});

test('a failed unpairing shows the host\'s text and the dashboard stays', async () => {
  // No session bus: the keyring cannot delete the entry.
  const lone = await startHost({ credentials: credentials('http://127.0.0.1:9/backend'), keyring: 'none' });
  try {
    const p = lone.page;
    await p.waitForSelector('.host-id');
    p.once('dialog', (d) => d.accept());
    await p.getByRole('button', { name: 'Délier ce PC', exact: true }).click();
    await p.waitForSelector('.dashboard__actions .error-banner[role="alert"]');
    const banner = await p.evaluate(() => document.querySelector('.dashboard__actions .error-banner').textContent);
    assert.match(banner, /^Suppression dans le trousseau impossible : ./);
    assert.equal(await p.locator('.dashboard h1').count(), 1);
    assert.equal(await p.getByRole('button', { name: 'Délier ce PC', exact: true }).isDisabled(), false);
  } finally {
    await lone.stop();
  }
});
