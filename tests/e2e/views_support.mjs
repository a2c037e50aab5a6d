// What the dashboard views' browser tests share: a paired host (so the page
// opens on the dashboard), a model server of our own on 127.0.0.1 that the
// host is pointed at, a stand-in `ollama` command line first on its PATH, and
// a tap on the page's bridge socket that logs every call with its answer and
// can hold an answer back or answer a call in the host's place.
import { readCall, readHostFrame, replyFrame } from './transport_frames.mjs';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startHost } from './support.mjs';

const CREDENTIALS = { host_id: 'host-vues-0001', device_secret: 'secret-de-banc', supabase_url: 'http://127.0.0.1:9/backend' };

// The server side: GET /api/tags lists the names in `<dir>/models` (one a
// line, the stand-in command line adds and removes them); POST
// /api/embeddings answers a fixed vector, after `embedGate` when one is set.
export async function startModelServer(dir, models) {
  const modelsFile = join(dir, 'models');
  writeFileSync(modelsFile, models.map((m) => `${m}\n`).join(''));
  const state = { embeddings: 0, embedGate: null };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', async () => {
      if (req.method === 'GET' && req.url === '/api/tags') {
        const names = readFileSync(modelsFile, 'utf8').split('\n').filter(Boolean);
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ models: names.map((name) => ({ name, model: name, size: 1000 })) }));
        return;
      }
      if (req.method === 'POST' && req.url === '/api/embeddings') {
        state.embeddings += 1;
        if (state.embedGate) await state.embedGate;
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ embedding: [0.25, -0.5, 1, 0.125] }));
        return;
      }
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"error":"inconnu"}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  state.url = `http://127.0.0.1:${server.address().port}`;
  state.models = () => readFileSync(modelsFile, 'utf8').split('\n').filter(Boolean);
  // Embedding answers wait until the returned function is called.
  state.holdEmbeddings = () => {
    let release;
    state.embedGate = new Promise((resolve) => (release = resolve));
    return () => {
      state.embedGate = null;
      release();
    };
  };
  state.close = () =>
    new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(resolve);
    });
  return state;
}

// The model server's command line: "pull" waits while `<dir>/pull_hold`
// exists, fails when `<dir>/pull_fail` exists, else adds the name to the
// list; "rm" takes it off; "serve" never listens, and ends once
// `<dir>/serve_hold` is gone (at once when there is none). Absolute paths:
// the host may start it with a bare environment.
function fakeOllama(dir) {
  return `#!/bin/sh
printf '%s\\n' "$*" >> '${dir}/calls.log'
case "$1" in
  --version) echo "ollama version is 0.0.0-banc"; exit 0 ;;
  serve)
    while [ -f '${dir}/serve_hold' ]; do /bin/sleep 0.05; done
    exit 1 ;;
  pull)
    while [ -f '${dir}/pull_hold' ]; do /bin/sleep 0.05; done
    if [ -f '${dir}/pull_fail' ]; then echo '{"error":"manifeste introuvable"}' >&2; exit 1; fi
    echo '{"status":"pulling manifest"}'
    echo '{"status":"success"}'
    echo "$2" >> '${dir}/models'
    exit 0 ;;
  rm)
    /bin/grep -vxF "$2" '${dir}/models' > '${dir}/models.new'
    /bin/mv '${dir}/models.new' '${dir}/models'
    exit 0 ;;
esac
exit 1
`;
}

// Logs every call of the page with its answer, and every host event with the
// number of calls made before it reached the page; hold() keeps back the
// answers of matching calls until released; answer() replies in the host's
// place; drop() keeps matching host events from the page, as a host that
// dropped them unread would (they are logged in `dropped` instead).
export async function tapBridge(page) {
  const calls = [];
  const events = [];
  const dropped = [];
  const holds = [];
  const answers = [];
  const drops = [];
  await page.routeWebSocket(/\/__tlx\/bridge$/, (ws) => {
    const server = ws.connectToServer();
    const bySeq = new Map();
    ws.onMessage((text) => {
      const { seq, request } = readCall(String(text));
      const message = request ?? {};
      const call = { id: message.id, cmd: message.cmd, args: message.args, reply: null };
      calls.push(call);
      bySeq.set(seq, call);
      const own = answers.find((a) => a.active && a.test(call));
      if (own) {
        const reply = { kind: 'reply', id: call.id, ...own.reply(call) };
        call.reply = reply;
        ws.send(replyFrame(seq, reply));
        return;
      }
      server.send(String(text));
    });
    server.onMessage((text) => {
      const { seq, reply, event } = readHostFrame(String(text));
      if (event?.kind === 'event') {
        const entry = { name: event.event, payload: event.payload, at: calls.length };
        if (drops.some((d) => d.active && d.test(entry))) {
          dropped.push(entry);
          return;
        }
        events.push(entry);
      }
      if (reply?.kind === 'reply') {
        const call = bySeq.get(seq);
        if (call) {
          call.reply = reply;
          const hold = holds.find((h) => h.active && h.test(call));
          if (hold) {
            hold.held.push(String(text));
            return;
          }
        }
      }
      ws.send(String(text));
    });
    tap.socket = ws;
  });
  const tap = {
    calls,
    events,
    dropped,
    socket: null,
    of: (cmd) => calls.filter((c) => c.cmd === cmd),
    hold(test) {
      const hold = { test, active: true, held: [] };
      holds.push(hold);
      return {
        count: () => hold.held.length,
        release() {
          hold.active = false;
          for (const text of hold.held.splice(0)) tap.socket.send(text);
        },
      };
    },
    answer(test, reply) {
      const own = { test, reply, active: true };
      answers.push(own);
      return () => (own.active = false);
    },
    // `test` sees {name, payload}; the returned function ends the drop.
    drop(test) {
      const drop = { test, active: true };
      drops.push(drop);
      return () => (drop.active = false);
    },
  };
  // The page opens its socket again, through the tap.
  await page.reload();
  await page.waitForFunction(() => document.getElementById('root')?.childElementCount > 0);
  return tap;
}

// A paired host on the dashboard, its model server and command line, and the tap.
export async function startViewsHost({ models = ['llama3.2:3b', 'nomic-embed-text:latest'], registryModels, extraEnv = {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'tlx-vues-'));
  const modelServer = await startModelServer(dir, models);
  const host = await startHost({
    registryModels,
    credentials: CREDENTIALS,
    extraEnv: { ...extraEnv, TLX_HARNESS_OLLAMA_URL: modelServer.url },
    binFiles: { ollama: fakeOllama(dir) },
  });
  const tap = await tapBridge(host.page);
  await host.page.getByRole('tablist', { name: 'Sections' }).waitFor();
  const stop = host.stop;
  return {
    ...host,
    modelServer,
    tap,
    ollamaDir: dir,
    ollamaCalls: () => (existsSync(join(dir, 'calls.log')) ? readFileSync(join(dir, 'calls.log'), 'utf8').split('\n').filter(Boolean) : []),
    holdPulls: () => {
      writeFileSync(join(dir, 'pull_hold'), '');
      return () => rmSync(join(dir, 'pull_hold'), { force: true });
    },
    failPulls: (on) => (on ? writeFileSync(join(dir, 'pull_fail'), '') : rmSync(join(dir, 'pull_fail'), { force: true })),
    // A "serve" started from now on stays, never listening, until released.
    holdServe: () => {
      writeFileSync(join(dir, 'serve_hold'), '');
      return () => rmSync(join(dir, 'serve_hold'), { force: true });
    },
    async stop() {
      await stop();
      await modelServer.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Chooses a dashboard tab and waits for its view's heading.
export async function openTab(page, label, heading) {
  await page.getByRole('tab', { name: label }).click();
  await page.getByRole('heading', { name: heading, exact: true }).waitFor();
}

// A folder of the test's own, removed with `remove()`.
export function tempFolder(prefix, files = {}) {
  const root = mkdtempSync(join(tmpdir(), prefix));
  for (const [name, text] of Object.entries(files)) {
    const path = join(root, name);
    mkdirSync(join(path, '..'), { recursive: true });
    writeFileSync(path, text);
  }
  return { path: root, remove: () => rmSync(root, { recursive: true, force: true }) };
}
