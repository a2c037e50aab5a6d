// What the review, projects and journal browser tests add to the common
// harness: a paired host (credentials left as an earlier version stored
// them), a model server of its own on loopback, the page's bridge seen and steered from the test
// (calls recorded, replies held, rewritten or answered in place), the
// dashboard's tabs, and real git repositories made in a temp folder.
import { readCall, readHostFrame, replyFrame } from './transport_frames.mjs';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, renameSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { dirname, join } from 'node:path';
import { startHost } from './support.mjs';

export const CREDENTIALS = { host_id: 'host-e2e-vues', device_secret: 'secret-e2e', supabase_url: 'http://127.0.0.1:9' };

// The local model server as the host speaks to it: its model list, chat
// completions (answered `reviewText`, each request kept), embeddings.
export function createModelServer({ models = ['llama3.2:3b', 'nomic-embed-text:latest'] } = {}) {
  const state = { chats: [], reviewText: 'Revue du banc de test.', models };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const reply = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.method === 'GET' && req.url === '/api/tags') return reply(200, { models: state.models.map((name) => ({ name })) });
      if (req.method === 'GET' && req.url === '/api/version') return reply(200, { version: '0.5.7' });
      if (req.method === 'POST' && req.url === '/v1/chat/completions') {
        state.chats.push(JSON.parse(body));
        return reply(200, { choices: [{ message: { role: 'assistant', content: state.reviewText } }] });
      }
      if (req.method === 'POST' && req.url === '/api/embeddings') return reply(200, { embedding: Array(8).fill(0.125) });
      reply(404, { error: 'introuvable' });
    });
  });
  // Listens on a port the system gives and answers its address: the host is
  // started on it afterwards, so no other socket can have taken it meanwhile.
  state.listen = () =>
    new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(0, '127.0.0.1', () => {
        server.off('error', reject);
        resolve(`http://127.0.0.1:${server.address().port}`);
      });
    });
  state.close = () => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  };
  // The diff part of the last review prompt the model was sent.
  state.lastPrompt = () => {
    const chat = state.chats.at(-1);
    return chat ? chat.messages.map((m) => m.content).join('\n') : null;
  };
  return state;
}

// The page's bridge seen from the test. Every call is recorded ({cmd, args});
// replies can be held until released, rewritten, or answered without the
// host (`answerLocally`).
export async function gateBridge(page) {
  const calls = [];
  const holds = [];
  const rewrites = new Map();
  const local = new Map();
  const deliver = (ws, seq, request, reply) => {
    const rewrite = rewrites.get(request?.cmd);
    ws.send(replyFrame(seq, rewrite ? rewrite(reply, request) : reply));
  };
  await page.routeWebSocket(/\/__tlx\/bridge$/, (ws) => {
    const server = ws.connectToServer();
    const pending = new Map();
    ws.onMessage((message) => {
      const { seq, request: read } = readCall(String(message));
      const request = read ?? {};
      calls.push({ cmd: request.cmd, args: request.args });
      if (local.has(request.cmd)) {
        const answer = local.get(request.cmd)(request.args);
        ws.send(replyFrame(seq, { kind: 'reply', id: request.id, ...answer }));
        return;
      }
      pending.set(seq, request);
      server.send(message);
    });
    server.onMessage((message) => {
      const { seq, reply } = readHostFrame(String(message));
      if (reply?.kind !== 'reply') return ws.send(message);
      const request = pending.get(seq);
      pending.delete(seq);
      const hold = holds.find((h) => !h.taken && h.cmd === request?.cmd && h.match(request.args));
      if (!hold) return deliver(ws, seq, request, reply);
      hold.taken = true;
      hold.deliver = () => deliver(ws, seq, request, reply);
      hold.arrived();
    });
  });
  return {
    calls: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    clear: () => calls.splice(0),
    // The next reply to `cmd` whose arguments pass `match` waits for release().
    // A reply that never comes fails `reached` after a minute, by name.
    hold(cmd, match = () => true) {
      let arrived;
      const hold = { cmd, match, taken: false, arrived: null };
      hold.reached = new Promise((resolve, reject) => {
        const late = setTimeout(() => reject(new Error(`aucune réponse à ${cmd} en 60 s`)), 60_000);
        late.unref();
        arrived = () => {
          clearTimeout(late);
          resolve();
        };
      });
      // Only a test that waits for it fails.
      hold.reached.catch(() => {});
      hold.arrived = arrived;
      holds.push(hold);
      return {
        reached: hold.reached,
        release: async () => {
          await hold.reached;
          hold.deliver();
        },
      };
    },
    // fn(reply, request) gives the reply the page gets ({kind, id, ok, value | error}).
    rewrite: (cmd, fn) => (fn ? rewrites.set(cmd, fn) : rewrites.delete(cmd)),
    // fn(args) gives {ok, value} or {ok: false, error}; the host never sees the call.
    answerLocally: (cmd, fn) => local.set(cmd, fn),
  };
}

// A paired host on the dashboard, its bridge gated, its own model server.
// Options: gh (the fake `gh` stays on PATH; default true), timezoneId.
export async function startPairedHost({ gh = true, timezoneId } = {}) {
  const model = createModelServer();
  const host = await startHost({ extraEnv: { TLX_HARNESS_OLLAMA_URL: await model.listen() } });
  if (!gh) setGh(host, false);

  const { page } = host;
  const bridge = await gateBridge(page);
  // Neither the update check nor the background services (relay, watcher,
  // model-server monitor) have a part in these views: answered here.
  bridge.answerLocally('check_for_updates', () => ({ ok: false, error: 'Vérification hors ligne (banc de test)' }));
  bridge.answerLocally('start_background_services', () => ({ ok: true, value: null }));
  const dataDir = join(host.home, '.local', 'share', 'Tolvaranix');
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'credentials.json'), JSON.stringify(CREDENTIALS));
  await page.reload();
  if (timezoneId) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setTimezoneOverride', { timezoneId });
  }
  await page.locator('.dashboard-tabs').waitFor();

  return {
    ...host,
    model,
    bridge,
    invoke: (cmd, args = {}) =>
      page.evaluate(
        async ([c, a]) => {
          try {
            return { ok: await window.__TOLVARANIX__.invoke(c, a) };
          } catch (e) {
            return { err: typeof e === 'string' ? e : String(e) };
          }
        },
        [cmd, args],
      ),
    // Opens a tab of the dashboard; another tab first when it is the open one,
    // so its view starts afresh.
    async openTab(label) {
      const tab = page.getByRole('tab', { name: label, exact: true });
      if ((await tab.getAttribute('aria-selected')) === 'true') {
        await page.getByRole('tab', { name: 'État', exact: true }).click();
      }
      await tab.click();
    },
    async stop() {
      // The model server closes even when the host's end fails.
      try {
        await host.stop();
      } finally {
        await model.close();
      }
    },
  };
}

// Puts the fake `gh` back on PATH, or takes it away (set aside beside it).
export function setGh(host, present) {
  const program = join(dirname(host.gh.log), 'bin', 'gh');
  const aside = join(dirname(host.gh.log), 'gh.absent');
  if (present && existsSync(aside)) renameSync(aside, program);
  if (!present && existsSync(program)) renameSync(program, aside);
}

// A real git repository in a temp folder: `files` ({name: text}) in a
// first commit, then `git(args…)` and `write(name, text)` for the rest.
export function makeRepo(parent, name, files) {
  const dir = join(parent, name);
  mkdirSync(dir, { recursive: true });
  const git = (...args) =>
    execFileSync('git', ['-c', 'user.name=Banc', '-c', 'user.email=banc@exemple.test', '-c', 'commit.gpgsign=false', ...args], {
      cwd: dir,
      encoding: 'utf8',
    });
  const write = (file, text) => {
    mkdirSync(dirname(join(dir, file)), { recursive: true });
    writeFileSync(join(dir, file), text);
  };
  git('init', '-q');
  for (const [file, text] of Object.entries(files)) write(file, text);
  git('add', '.');
  git('commit', '-q', '-m', 'premier');
  return { dir, git, write };
}

// Links `dir` to a new knowledge base so the host lists it as a repository.
// Indexing its files may fail here (no embedding server for the sync): the
// link stays either way, which is all the review needs.
export async function linkRepository(host, dir, name = 'Base dépôt') {
  const base = await host.invoke('create_knowledge_base', { name, description: '' });
  if (!base.ok) throw new Error(`create_knowledge_base: ${base.err}`);
  await host.invoke('link_context_repo', { kbId: base.ok.id, path: dir });
  return base.ok;
}

// Waits until `probe()` is true (checked every 20 ms, up to `ms`).
export async function eventually(probe, what, ms = 20000) {
  const until = Date.now() + ms;
  for (;;) {
    if (await probe()) return;
    if (Date.now() > until) throw new Error(`jamais vu : ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
