// What every browser test file shares: the host core behind the loopback
// bridge harness, started with its own temp HOME and data folder, the page's
// addresses pointed at loopback fakes (site, backend, public model registry),
// a fake `gh` first on PATH, scripted picker answers, and Chromium on the page.
// Each host has a D-Bus session and keyring of its own (a pairing in one test
// is never seen by another), a scripted URL opener, and its window's model
// commands talk to a model server address of its own (the fake `ollama`, when
// the test asks for it; `absent` leaves the program out until place()).
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { after } from 'node:test';
import { chromium } from 'playwright-core';
import { startPrivateKeyring } from './keyring.mjs';

const here = dirname(fileURLToPath(import.meta.url));

const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// One browser for every host a test file starts, each host's page in a
// context of its own (storage, cookies and routes apart): a browser's start
// costs several times a context's, and a file starts a host per test.
let browser = null;
function sharedBrowser() {
  browser ??= chromium.launch({ executablePath: process.env.TLX_CHROMIUM || '/usr/bin/chromium', headless: true, args: FLAGS });
  return browser;
}
after(async () => {
  if (browser) await (await browser.catch(() => null))?.close();
});

// The vendor's public list on 127.0.0.1: GET /api/tags with the header a
// cross-origin read needs; counts the requests it answers.
export async function startFakeRegistry(models = [{ name: 'llama3.2:latest' }, { name: 'qwen2.5:7b' }]) {
  const state = { hits: 0, models, status: 200 };
  const server = http.createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/api/tags') {
      state.hits += 1;
      res.writeHead(state.status, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
      res.end(JSON.stringify({ models: state.models }));
      return;
    }
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': '*' });
      res.end();
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  state.url = `http://127.0.0.1:${server.address().port}`;
  state.close = () => new Promise((resolve) => server.close(resolve));
  return state;
}

// A port nothing listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export const RELEASE_MANIFEST_PATH = '/storage/v1/object/public/host-releases/latest/latest.json';

// The cloud backend on 127.0.0.1: each path answers its scripted replies in
// order ({status, body}), then its default; every request is kept. Its public
// storage serves the release manifest ("latest.json") as `state.manifest`
// says (null: 404) and release files under /files/ from `state.files`.
export async function startFakeBackend() {
  const defaults = {
    '/functions/v1/complete-pairing': { status: 200, body: JSON.stringify({ host_id: 'host-e2e', device_secret: 'secret-e2e' }) },
    '/functions/v1/runner-heartbeat': { status: 204, body: '' },
  };
  const state = { requests: [], script: new Map(), manifest: null, files: {} };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const path = new URL(req.url, 'http://x').pathname;
      state.requests.push({ method: req.method, path, headers: req.headers, body: Buffer.concat(chunks).toString('utf8') });
      if (req.method === 'GET' && path === RELEASE_MANIFEST_PATH && state.manifest) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(state.manifest));
        return;
      }
      const file = req.method === 'GET' && path.startsWith('/files/') ? state.files[path.slice(7)] : undefined;
      if (file !== undefined) {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
        res.end(file);
        return;
      }
      const reply = state.script.get(path)?.shift() ?? defaults[path] ?? { status: 404, body: 'introuvable' };
      // A reply with a gate (a promise) waits for it before answering.
      Promise.resolve(reply.gate).then(() => {
        res.writeHead(reply.status, { 'Content-Type': reply.type ?? 'application/json' });
        res.end(reply.body);
      });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  state.url = `http://127.0.0.1:${server.address().port}`;
  state.push = (path, reply) => {
    if (!state.script.has(path)) state.script.set(path, []);
    state.script.get(path).push(reply);
  };
  state.bodies = (path) => state.requests.filter((r) => r.path === path).map((r) => JSON.parse(r.body));
  state.close = () => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  };
  return state;
}

// The relay tests' cloud backend (tests/support/fake_backend) as its own
// program: the pairing, relay-token and heartbeat routes and the relay
// WebSocket. pair(id) makes the next pairing answer that host id and admits
// that host's sessions only; state() gives {sessions: [{host, open}],
// heartbeats: [host id, …]}, in the order they came.
export async function startFakeCloud() {
  const program = process.env.TLX_FAKE_CLOUD;
  if (!program || !existsSync(program)) throw new Error('TLX_FAKE_CLOUD absent');
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => {
    const at = waiting.findIndex((w) => line.startsWith(w.prefix));
    if (at < 0) return;
    const [w] = waiting.splice(at, 1);
    clearTimeout(w.timer);
    w.resolve(line.slice(w.prefix.length));
  });
  const next = (prefix) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`pas de ligne ${prefix} du backend`)), 60000);
      waiting.push({ prefix, resolve, timer });
    });
  const ask = (line, prefix) => {
    const answer = next(prefix);
    child.stdin.write(`${line}\n`);
    return answer;
  };
  const url = await next('URL ').catch((error) => {
    child.kill();
    throw error;
  });
  return {
    url,
    pair: (hostId) => ask(`pair ${hostId}`, 'PAIRED'),
    // The next pairing is refused with this status and an empty body.
    refuse: (status) => ask(`refuse ${status}`, 'REFUSED'),
    state: async () => JSON.parse(await ask('state', 'STATE ')),
    async close() {
      child.stdin.end();
      const late = setTimeout(() => child.kill(), 30000);
      await exited;
      clearTimeout(late);
    },
  };
}

// The fake `ollama` (tests/support/fake_ollama) where the host looks first,
// driven by the files of its control folder; `serve` listens on `port`.
// With `absent`, the program is put in place only when the test calls place().
function installFakeOllama(root, home, port, { models = [], files = {}, absent = false } = {}) {
  const program = process.env.TLX_FAKE_OLLAMA;
  if (!program || !existsSync(program)) throw new Error('TLX_FAKE_OLLAMA absent');
  const dir = join(root, 'fake-ollama');
  mkdirSync(dir, { recursive: true });
  const place = () => {
    mkdirSync(join(home, '.local', 'bin'), { recursive: true });
    copyFileSync(program, join(home, '.local', 'bin', 'ollama'));
    chmodSync(join(home, '.local', 'bin', 'ollama'), 0o755);
  };
  if (!absent) place();
  const write = (name, text) => writeFileSync(join(dir, name), text);
  write('port', String(port));
  write('models', models.map((m) => `${m}\n`).join(''));
  for (const [name, text] of Object.entries(files)) write(name, text);
  const runs = () =>
    existsSync(join(dir, 'calls.log'))
      ? readFileSync(join(dir, 'calls.log'), 'utf8')
          .split('\n')
          .filter(Boolean)
          .map((line) => {
            const [pid, args] = line.split('\t');
            return { pid: Number(pid), args };
          })
      : [];
  return {
    dir,
    place,
    write,
    remove: (name) => rmSync(join(dir, name), { force: true }),
    // Arguments of every run but the version checks, in order.
    calls: () => runs().map((r) => r.args).filter((a) => a !== '--version'),
    // The servers it started outlive the host (a new session each): ended here.
    stopServers() {
      for (const { pid, args } of runs()) {
        if (args !== 'serve') continue;
        try {
          process.kill(pid, 'SIGTERM');
        } catch {
          // Already gone.
        }
      }
    },
  };
}

// A `gh` that records its arguments and answers `pr diff` from a file.
function writeFakeGh(bin, root) {
  const log = join(root, 'gh-calls.log');
  const diff = join(root, 'gh-pr.diff');
  writeFileSync(diff, '');
  const script = `#!/bin/sh
printf '%s\\n' "$*" >> '${log}'
case "$1" in
  --version) echo "gh version 2.40.0 (banc de test)"; exit 0 ;;
  pr) [ "$2" = diff ] && cat '${diff}'; exit 0 ;;
esac
exit 1
`;
  writeFileSync(join(bin, 'gh'), script);
  chmodSync(join(bin, 'gh'), 0o755);
  return { log, diff, calls: () => readFileSync(log, 'utf8').split('\n').filter(Boolean) };
}

// A sanitizer's report in the harness's stderr, whatever the program exits with.
const SANITIZER_REPORT = /ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer/;
const REPORT_LINES = 60;

// Copies the harness's stderr to ours line by line and keeps the first
// sanitizer report it holds (its first lines). drained() settles at the
// stream's end, or soon after the exit: a child the harness left running may
// still hold the stream open.
function watchHarnessStderr(stream) {
  const kept = [];
  let reporting = false;
  const lines = createInterface({ input: stream });
  lines.on('line', (line) => {
    process.stderr.write(`${line}\n`);
    if (!reporting && SANITIZER_REPORT.test(line)) reporting = true;
    if (reporting && kept.length < REPORT_LINES) kept.push(line);
  });
  const closed = new Promise((resolve) => lines.once('close', resolve));
  return {
    drained: () => Promise.race([closed, new Promise((resolve) => setTimeout(resolve, 3000))]),
    report: () => kept.join('\n'),
  };
}

// What a test file reports when its harness did not end well: an exit code
// other than 0, a signal, no end within its limit, or a sanitizer report.
export function harnessFailure({ code, signal }, killed, report) {
  const problems = [];
  if (killed) problems.push("le banc de test ne s'est pas terminé dans les 60 s après la fin de son entrée");
  else if (signal) problems.push(`le banc de test a été tué par le signal ${signal}`);
  else if (code !== 0) problems.push(`le banc de test s'est terminé avec le code ${code}`);
  if (report) problems.push(`rapport du sanitizer :\n${report}`);
  return problems.length ? problems.join(' ; ') : null;
}

// Options: registryModels (the public list), backendUrl (the cloud backend
// the host and page are given), modelServer ({models, files}: the fake
// `ollama` installed, its list and control files), credentials (stored as an
// earlier version left them, before the host starts; the host moves them into
// its keyring), keyring ("private": a session bus and keyring of this host's
// own; "none": no session bus, every keyring call fails), clock (the page's
// clock faked from its first script on, so tests can move it), extraEnv
// (more of the host's environment), binFiles (programs put first on its PATH).
export async function startHost({ registryModels, backendUrl, modelServer, credentials, keyring = 'private', clock, extraEnv, binFiles } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'tlx-e2e-'));
  const home = join(root, 'home');
  const bin = join(root, 'bin');
  for (const d of [home, bin, join(home, '.local', 'share'), join(home, '.config')]) mkdirSync(d, { recursive: true });
  const gh = writeFakeGh(bin, root);
  // Made before anything that listens, so a missing fake leaves nothing open.
  const modelPort = await freePort();
  const ollama = modelServer ? installFakeOllama(root, home, modelPort, modelServer) : null;
  const registry = await startFakeRegistry(registryModels);
  const addresses = {
    site: 'http://127.0.0.1:9/site',
    backend: backendUrl ?? 'http://127.0.0.1:9/backend',
    registry: registry.url,
  };
  if (credentials) {
    mkdirSync(join(home, '.local', 'share', 'Tolvaranix'), { recursive: true });
    writeFileSync(join(home, '.local', 'share', 'Tolvaranix', 'credentials.json'), JSON.stringify(credentials));
  }
  // Programs the host finds first on its PATH, in place before it starts.
  for (const [name, script] of Object.entries(binFiles ?? {})) {
    writeFileSync(join(bin, name), script);
    chmodSync(join(bin, name), 0o755);
  }
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    PATH: `${bin}:${process.env.PATH}`,
    TOLVARANIX_SITE_URL: addresses.site,
    SUPABASE_URL: addresses.backend,
    TOLVARANIX_MODEL_REGISTRY_URL: addresses.registry,
    TLX_HARNESS_OLLAMA_URL: `http://127.0.0.1:${modelPort}`,
    ...extraEnv,
  };
  if (ollama) env.TLX_FAKE_OLLAMA_DIR = ollama.dir;
  delete env.VITE_SUPABASE_URL;
  const ownKeyring = keyring === 'private' ? await startPrivateKeyring(root, env) : null;
  env.DBUS_SESSION_BUS_ADDRESS = ownKeyring ? ownKeyring.address : `unix:path=${join(root, 'pas-de-bus')}`;

  const harness = spawn(process.env.TLX_HARNESS, [], { stdio: ['pipe', 'pipe', 'pipe'], env });
  const exited = new Promise((resolve) => harness.once('exit', (code, signal) => resolve({ code, signal })));
  const watch = watchHarnessStderr(harness.stderr);
  const lines = createInterface({ input: harness.stdout });
  const nextLine = (prefix) =>
    new Promise((resolve, reject) => {
      // A sanitized harness on a loaded machine can take a while to come up.
      const timer = setTimeout(() => reject(new Error(`pas de ligne ${prefix}`)), 120000);
      const onLine = (line) => {
        if (!line.startsWith(prefix)) return;
        clearTimeout(timer);
        lines.off('line', onLine);
        resolve(line.slice(prefix.length));
      };
      lines.on('line', onLine);
    });
  const opened = [];
  lines.on('line', (line) => {
    if (line.startsWith('OPENED ')) opened.push(JSON.parse(line.slice(7)));
  });
  const pageUrl = await nextLine('URL ').catch(async (error) => {
    harness.kill();
    ownKeyring?.stop();
    await registry.close();
    throw error;
  });

  const context = await (await sharedBrowser()).newContext();
  const page = await context.newPage();
  // The page's plain modules, as their sources, from the page's own origin
  // so the page's policy admits them like the bundle.
  await page.route('**/__test/src/*.js', (route) => {
    const name = new URL(route.request().url()).pathname.split('/').pop();
    route.fulfill({ status: 200, contentType: 'text/javascript', body: readFileSync(join(here, '../../web/src', name), 'utf8') });
  });
  if (clock) await page.clock.install();
  await page.goto(pageUrl);
  await page.waitForFunction(() => !!window.__TOLVARANIX__ && document.getElementById('root')?.childElementCount > 0);

  const send = async (line, ack) => {
    const done = nextLine(ack);
    harness.stdin.write(`${line}\n`);
    await done;
  };
  return {
    page,
    pageUrl,
    addresses,
    registry,
    gh,
    home,
    root,
    env,
    ollama,
    emit: (event, payload) => send(`emit ${event} ${JSON.stringify(payload)}`, 'EMITTED'),
    // null (cancelled), a path, or a list of paths, for the next picker.
    queueDialog: (answer) => send(`dialog ${JSON.stringify(answer)}`, 'QUEUED'),
    // Every address the page asked to open, in order.
    opened,
    // From now on the URL opener succeeds (null) or fails with `failure`.
    setOpenFailure: (failure) => send(failure == null ? 'open ok' : `open fail ${failure}`, 'OPEN SET'),
    // Drops that many bytes unfreed in the harness, for the test of the leak check.
    leak: (bytes) => send(`leak ${bytes}`, 'LEAKED'),
    // Fails when the harness did not end well: see harnessFailure().
    async stop() {
      await context.close();
      // End of input ends the harness; then its session bus and keyring.
      harness.stdin.end();
      let killed = false;
      const late = setTimeout(() => {
        killed = true;
        harness.kill('SIGKILL');
      }, 60000);
      const end = await exited;
      clearTimeout(late);
      await watch.drained();
      ownKeyring?.stop();
      ollama?.stopServers();
      await registry.close();
      rmSync(root, { recursive: true, force: true });
      const failure = harnessFailure(end, killed, watch.report());
      if (failure) throw new Error(failure);
    },
  };
}
