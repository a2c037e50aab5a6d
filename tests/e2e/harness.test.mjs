// The harness as later view tests use it: the page's addresses from the
// host's environment, the public registry read under the page's policy,
// scripted picker answers, a job wait over the real bridge and the fake gh;
// and its leak check, which fails the file whose harness leaked.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { startHost, startFakeRegistry } from './support.mjs';

let host;
let other;

before(async () => {
  host = await startHost();
  other = await startFakeRegistry([{ name: 'ailleurs' }]);
});

after(async () => {
  await other?.close();
  await host?.stop();
});

const inPage = (fn, arg) => host.page.evaluate(fn, arg);

test('the page gets the addresses the host was started with', async () => {
  const config = await inPage(async () => {
    const { pageConfig } = await import('/__test/src/config.js');
    return pageConfig();
  });
  assert.deepEqual(config, { siteUrl: host.addresses.site, backendUrl: host.addresses.backend, modelRegistryUrl: host.addresses.registry });
});

test('the public list comes from the registry under the policy; another origin is refused', async () => {
  const before = host.registry.hits;
  const list = await inPage(async () => {
    const { loadPublicModelList } = await import('/__test/src/models.js');
    const { pageConfig } = await import('/__test/src/config.js');
    localStorage.removeItem('ollama-registry-cache');
    const first = await loadPublicModelList({ registryUrl: pageConfig().modelRegistryUrl });
    const second = await loadPublicModelList({ registryUrl: pageConfig().modelRegistryUrl });
    return { first, second };
  });
  assert.deepEqual(list.first, [{ name: 'llama3.2:latest' }, { name: 'qwen2.5:7b' }]);
  assert.deepEqual(list.second, list.first);
  assert.equal(host.registry.hits, before + 1, 'the second load must come from the cache');

  const refused = await inPage(async (url) => {
    try {
      await fetch(`${url}/api/tags`);
      return false;
    } catch {
      return true;
    }
  }, other.url);
  assert.equal(refused, true);
  assert.equal(other.hits, 0);
});

test('pickers answer the scripted queue, then cancel', async () => {
  await host.queueDialog(null);
  await host.queueDialog('/tmp/base.zip');
  await host.queueDialog(['/srv/a.md', '/srv/b.pdf']);
  const answers = await inPage(async () => {
    const { openDialog, saveDialog } = await import('/__test/src/bridge.js');
    return [
      await openDialog({ title: 'Choisir un dossier', directory: true }),
      await saveDialog({ defaultPath: 'base-contexte.zip' }),
      await openDialog({ multiple: true }),
      await openDialog({}),
    ];
  });
  assert.deepEqual(answers, [null, '/tmp/base.zip', ['/srv/a.md', '/srv/b.pdf'], null]);
});

test('a job that ends before its command answers is seen over the real bridge', async () => {
  await inPage(async () => {
    const bridge = await import('/__test/src/bridge.js');
    const { waitForJob } = await import('/__test/src/knowledge.js');
    window.__jobStarted = false;
    window.__jobEnd = waitForJob(bridge, () => {
      window.__jobStarted = true;
      return new Promise((resolve) => {
        window.__answerSync = () => resolve('job-7');
      });
    }).then(
      () => 'ok',
      (e) => `échec: ${e}`,
    );
  });
  await host.page.waitForFunction(() => window.__jobStarted);
  await host.emit('background-job-update', { id: 'job-7', status: 'done', message: '' });
  await host.emit('background-job-done', { id: 'job-7', status: 'done', message: '' });
  await inPage(() => window.__answerSync());
  assert.equal(await inPage(() => window.__jobEnd), 'ok');
});

test('the fake gh is the one on the host PATH, with its own HOME', () => {
  writeFileSync(host.gh.diff, 'diff --git a/x b/x\n');
  const run = (args) => spawnSync('gh', args, { env: host.env, encoding: 'utf8' });
  assert.match(run(['--version']).stdout, /banc de test/);
  assert.equal(run(['pr', 'diff', '42', '--color', 'never']).stdout, 'diff --git a/x b/x\n');
  assert.deepEqual(host.gh.calls(), ['--version', 'pr diff 42 --color never']);
  assert.ok(host.env.HOME.startsWith(host.home) && host.home !== process.env.HOME);
});

// Built with the sanitizers (TLX_HARNESS_LEAK_CHECK=1, set by CMake), the
// harness runs the leak check as it ends: memory it dropped fails the file.
test(
  'memory the harness leaked fails the file that stops it',
  { skip: process.env.TLX_HARNESS_LEAK_CHECK !== '1' && 'banc de test construit sans les sanitizers' },
  async () => {
    const leaky = await startHost();
    await leaky.leak(40 * 1024);
    await assert.rejects(leaky.stop(), (error) => {
      assert.match(error.message, /ERROR: LeakSanitizer/);
      assert.match(error.message, /Direct leak of 40960 byte\(s\) in 40 object\(s\)/);
      return true;
    });
  },
);
