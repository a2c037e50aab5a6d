// What every browser test file shares: the host core behind the loopback
// bridge harness, started with its own temp HOME and data folder, the page's
// addresses pointed at loopback fakes (site, backend, public model registry),
// a fake `gh` first on PATH, scripted picker answers, and Chromium on the page.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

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

export async function startHost({ registryModels, credentials, extraEnv, binFiles } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'tlx-e2e-'));
  const home = join(root, 'home');
  const bin = join(root, 'bin');
  for (const d of [home, bin, join(home, '.local', 'share'), join(home, '.config')]) mkdirSync(d, { recursive: true });
  const gh = writeFakeGh(bin, root);
  const registry = await startFakeRegistry(registryModels);
  const addresses = {
    site: 'http://127.0.0.1:9/site',
    backend: 'http://127.0.0.1:9/backend',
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
    ...extraEnv,
  };
  delete env.VITE_SUPABASE_URL;

  const harness = spawn(process.env.TLX_HARNESS, [], { stdio: ['pipe', 'pipe', 'inherit'], env });
  const lines = createInterface({ input: harness.stdout });
  const nextLine = (prefix) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`pas de ligne ${prefix}`)), 30000);
      const onLine = (line) => {
        if (!line.startsWith(prefix)) return;
        clearTimeout(timer);
        lines.off('line', onLine);
        resolve(line.slice(prefix.length));
      };
      lines.on('line', onLine);
    });
  const pageUrl = await nextLine('URL ');

  const profile = join(root, 'chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.TLX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: FLAGS,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  // The page's plain modules, as their sources, from the page's own origin
  // so the page's policy admits them like the bundle.
  await page.route('**/__test/src/*.js', (route) => {
    const name = new URL(route.request().url()).pathname.split('/').pop();
    route.fulfill({ status: 200, contentType: 'text/javascript', body: readFileSync(join(here, '../../web/src', name), 'utf8') });
  });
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
    emit: (event, payload) => send(`emit ${event} ${JSON.stringify(payload)}`, 'EMITTED'),
    // null (cancelled), a path, or a list of paths, for the next picker.
    queueDialog: (answer) => send(`dialog ${JSON.stringify(answer)}`, 'QUEUED'),
    async stop() {
      await context.close();
      harness.stdin.end();
      harness.kill();
      await registry.close();
      rmSync(root, { recursive: true, force: true });
    },
  };
}
