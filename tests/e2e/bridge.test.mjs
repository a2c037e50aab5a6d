// The page in headless Chromium, talking to the real host core through the
// loopback bridge harness: the same page, access check and answers as the window.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { startHost } from './support.mjs';

let host;
let pageUrl;
let page;

const emit = (event, payload) => host.emit(event, payload);

// A raw request, so Host, Origin and Cookie are exactly what the test says.
function rawRequest(path, headers) {
  const url = new URL(pageUrl);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: url.port, path, headers, setHost: false, agent: false });
    req.on('response', (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on('error', reject);
    req.end();
  });
}

// A failure is an Error: its text form is the host's text, its kind beside.
const invoke = (cmd, args) =>
  page.evaluate(
    async ([c, a]) => {
      try {
        return { ok: await window.__TOLVARANIX__.invoke(c, a) };
      } catch (e) {
        if (!(e instanceof Error)) return { err: `non-erreur: ${e}` };
        return { err: e.message, kind: e.kind, text: String(e) === e.message };
      }
    },
    [cmd, args],
  );
const failed = (err, kind = 'general') => ({ err, kind, text: true });

before(async () => {
  host = await startHost();
  ({ page, pageUrl } = host);
});

after(async () => {
  await host?.stop();
});

test('the page of the asset table loads with the bridge', async () => {
  assert.equal(await page.title(), 'Tolvaranix Host');
  const shots = process.env.TLX_TEST_TMP;
  if (shots) {
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: join(shots, 'e2e-page.png') });
  }
});

test('calls get the same answers as in the window', async () => {
  assert.deepEqual(await invoke('local_chat', {}), failed('Command local_chat not allowed by ACL'));
  assert.deepEqual(await invoke('Check_ollama', {}), failed('Command Check_ollama not allowed by ACL'));
  assert.deepEqual(await invoke('plugin:shell|execute', {}), failed('Command plugin:shell|execute not allowed by ACL'));
  assert.deepEqual(
    await invoke('set_context_link_enabled', { linkId: 'l' }),
    failed('invalid args `enabled` for command `"set_context_link_enabled"`: command "set_context_link_enabled" missing required key enabled'),
  );
  assert.deepEqual(await invoke('plugin:app|version', {}), { ok: '0.2.6' });
  assert.deepEqual(await invoke('plugin:event|listen', {}), failed('command listen missing required key event'));
  // A lone surrogate in an argument, then an ordinary call on the same bridge.
  assert.deepEqual(await invoke('save_cloud_provider_key', { providerId: '\ud800', apiKey: 'x' }), failed('Réponse du pont invalide'));
  assert.deepEqual(await invoke('plugin:app|version', {}), { ok: '0.2.6' });
});

test("a failure's kind reaches the page beside its text", async () => {
  // No server program on this host: the host's own error, of kind not found.
  assert.deepEqual(await invoke('delete_ollama_model', { model: 'llama3.2:3b' }), failed('Binaire Ollama introuvable', 'not_found'));
  // The job list the page reads after dropped events is granted, and empty here.
  assert.deepEqual(await invoke('list_background_jobs', {}), { ok: [] });
});

test('an event of the host reaches a listener, and not after unlisten', async () => {
  await page.evaluate(async () => {
    window.__got = [];
    window.__unlisten = await window.__TOLVARANIX__.listen('host-status', (e) => window.__got.push(e.payload));
  });
  await emit('host-status', { relayConnected: true, texte: 'é "\u2028</script>' });
  await page.waitForFunction(() => window.__got.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__got[0]), { relayConnected: true, texte: 'é "\u2028</script>' });

  await page.evaluate(() => window.__unlisten());
  await emit('host-status', { relayConnected: false });
  // A call after the emit returns after the event would have arrived: the socket keeps order.
  await invoke('plugin:app|version', {});
  assert.equal(await page.evaluate(() => window.__got.length), 1);
});

test('the harness admits only its own page, host and token', async () => {
  const url = new URL(pageUrl);
  const host = `127.0.0.1:${url.port}`;
  const token = url.searchParams.get('token');
  const upgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };
  assert.equal(await rawRequest('/', { Host: host }), 403);
  assert.equal(await rawRequest('/?token=faux', { Host: host }), 403);
  assert.equal(await rawRequest(`/?token=${token}`, { Host: host }), 200);
  assert.equal(await rawRequest(`/?token=${token}`, { Host: `evil.example:${url.port}` }), 403);
  const cookie = `tlx_bridge=${token}`;
  assert.equal(await rawRequest('/__tlx/bridge', { ...upgrade, Host: host, Origin: `http://${host}`, Cookie: cookie }), 101);
  assert.equal(await rawRequest('/__tlx/bridge', { ...upgrade, Host: host, Origin: 'http://evil.example', Cookie: cookie }), 403);
  assert.equal(await rawRequest('/__tlx/bridge', { ...upgrade, Host: host, Origin: `http://${host}` }), 403);
});

// Runs `name` of the page's bridge module with `args`; {ok} or {err} as text.
const bridgeCall = (name, args) =>
  page.evaluate(
    async ([n, a]) => {
      const bridge = await import('/__test/src/bridge.js');
      try {
        return { ok: await bridge[n](...a) };
      } catch (e) {
        if (!(e instanceof Error)) return { err: `non-erreur: ${e}` };
        return { err: e.message, kind: e.kind, text: String(e) === e.message };
      }
    },
    [name, args],
  );

test('errorText drops a leading "Error:" and nothing else', async () => {
  const cases = [
    ['Error:  Ollama absent', 'Ollama absent'],
    ['error: minuscule', 'minuscule'],
    ['ERROR:\tonglet', 'onglet'],
    ['eRrOr:x', 'x'],
    ['Erreur : texte français', 'Erreur : texte français'],
    ['Échec — Error: plus loin', 'Échec — Error: plus loin'],
    ['Error: fin gardée  ', 'fin gardée  '],
    ['Error:', ''],
    [' Error: espace avant', ' Error: espace avant'],
  ];
  for (const [input, want] of cases) {
    assert.deepEqual(await bridgeCall('errorText', [input]), { ok: want }, input);
  }
  const fromObjects = await page.evaluate(async () => {
    const { errorText } = await import('/__test/src/bridge.js');
    return [errorText(new Error('Error: objet')), errorText(new TypeError('type')), errorText(42), errorText(null)];
  });
  assert.deepEqual(fromObjects, ['objet', 'type', '42', 'null']);
});

test('shortenPath keeps the end of a long path behind "…"', async () => {
  const long48 = '/home/alice/' + 'd'.repeat(36);
  const cases = [
    ['', 48, ''],
    [long48, 48, long48],
    [long48 + 'x', 48, '…' + (long48 + 'x').slice(-47)],
    ['/srv/dépôts/projet/src/main.rs', 10, '…c/main.rs'],
    ['abcdef', 1, '…'],
    ['ééééé', 4, '…ééé'],
    ['😀😀', 4, '😀😀'],
  ];
  for (const [text, limit, want] of cases) {
    const got = await bridgeCall('shortenPath', [text, limit]);
    assert.deepEqual(got, { ok: want }, `${text} / ${limit}`);
    if (text.length > limit) assert.equal(got.ok.length, limit);
  }
});

test('openDialog and saveDialog reach the dialog plugin with their options unchanged', async () => {
  const cases = [
    ['openDialog', { directory: true, title: 'Choisir un dossier' }, { ok: null }],
    ['openDialog', { multiple: true, filters: [{ name: 'Textes', extensions: ['md', 'txt'] }] }, { ok: null }],
    ['saveDialog', { defaultPath: 'base.zip', filters: [{ name: 'Archive', extensions: ['zip'] }] }, { ok: null }],
    ['openDialog', { multiple: 'oui' }, { err: /^invalid args `options` for command `open`: / }],
    ['saveDialog', { title: 3 }, { err: /^invalid args `options` for command `save`: / }],
  ];
  for (const [name, options, want] of cases) {
    const got = await page.evaluate(
      async ([n, o]) => {
        const bridge = await import('/__test/src/bridge.js');
        const before = JSON.stringify(o);
        let out;
        try {
          out = { ok: await bridge[n](o) };
        } catch (e) {
          out = { err: String(e) };
        }
        return { out, unchanged: JSON.stringify(o) === before };
      },
      [name, options],
    );
    assert.ok(got.unchanged, `${name} a modifié ses options`);
    if (want.err) assert.match(got.out.err ?? '', want.err, JSON.stringify(got.out));
    else assert.deepEqual(got.out, want);
  }
});

test('the bridge module invokes and listens like the shell object', async () => {
  assert.deepEqual(await bridgeCall('invoke', ['plugin:app|version']), { ok: '0.2.6' });
  assert.deepEqual(await bridgeCall('invoke', ['local_chat', {}]), failed('Command local_chat not allowed by ACL'));
  assert.deepEqual(await bridgeCall('invoke', ['delete_ollama_model', { model: 'llama3.2:3b' }]), failed('Binaire Ollama introuvable', 'not_found'));
  await page.evaluate(async () => {
    const { listen } = await import('/__test/src/bridge.js');
    window.__viaModule = [];
    window.__stopModule = await listen('ollama-progress', (e) => window.__viaModule.push(e.payload));
  });
  await emit('ollama-progress', { status: 'pulling' });
  await page.waitForFunction(() => window.__viaModule.length === 1);
  await page.evaluate(() => window.__stopModule());
  assert.deepEqual(await page.evaluate(() => window.__viaModule), [{ status: 'pulling' }]);
});
