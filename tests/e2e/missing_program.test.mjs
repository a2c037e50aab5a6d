// A model server program that is missing, from the host to the page: the
// host's installation unpacks an archive that holds no program and fails with
// the kind "not_found"; the "Modèles" tab's download takes that kind, and only
// it, as the sign to let the pull install the server, and shows the pull's
// own failure.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost } from './support.mjs';
import { openTab, tapBridge } from './views_support.mjs';

const CREDENTIALS = { host_id: 'host-sans-ollama', device_secret: 'secret-de-banc', supabase_url: 'http://127.0.0.1:9/backend' };

let host;
let server;
let dir;

before(async () => {
  // An archive of the server's layout, without its program.
  dir = mkdtempSync(join(tmpdir(), 'tlx-sans-programme-'));
  mkdirSync(join(dir, 'paquet', 'lib', 'ollama'), { recursive: true });
  writeFileSync(join(dir, 'paquet', 'lib', 'ollama', 'LISEZMOI.txt'), 'pas de programme ici\n');
  const tar = spawnSync('tar', ['-czf', join(dir, 'ollama.tgz'), '-C', join(dir, 'paquet'), '.']);
  assert.equal(tar.status, 0, String(tar.stderr));
  const archive = readFileSync(join(dir, 'ollama.tgz'));
  const sha = createHash('sha256').update(archive).digest('hex');
  server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': archive.length });
    res.end(archive);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}/ollama-linux-amd64.tgz`;
  host = await startHost({ credentials: CREDENTIALS, extraEnv: { TLX_HARNESS_OLLAMA_ARCHIVE: `${url} ${sha}` } });
  host.tap = await tapBridge(host.page);
  await host.page.getByRole('tablist', { name: 'Sections' }).waitFor();
  await openTab(host.page, 'Modèles', 'Gérer les modèles');
});

after(async () => {
  await host?.stop();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function replyOf(tap, cmd, limitMs = 60000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const call = tap.of(cmd).find((c) => c.reply);
    if (call) return call;
    if (Date.now() > end) throw new Error(`${cmd} : pas de réponse après ${limitMs} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('a download with no server program: the start fails "not_found", the pull is asked to install, its failure shown', async () => {
  const { page, tap } = host;
  await page.locator('.model-catalog__item[data-model="gemma2:2b"]').getByRole('button', { name: 'Télécharger' }).click();
  const started = await replyOf(tap, 'ensure_ollama_running');
  assert.equal(started.reply.ok, false);
  assert.equal(started.reply.errorKind, 'not_found', JSON.stringify(started.reply));
  const pulled = await replyOf(tap, 'pull_models');
  assert.deepEqual(pulled.args, { models: ['gemma2:2b'] });
  assert.equal(pulled.reply.ok, false);
  const shown = page.locator('section.panel .error-line[role="alert"]');
  await shown.first().waitFor();
  const text = await shown.first().textContent();
  assert.match(text, /^Installation automatique d'Ollama impossible \(programme « ollama » introuvable dans .*runtime après la décompression\)/);
  assert.equal(tap.of('pull_model').length, 0, 'the failed pull stops the download');
});
