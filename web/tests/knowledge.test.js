import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SYNC_FAILED_TEXT, linkKindLabel, linkStatusText, linkSyncOutcome, toggleExtension, waitForJob } from '../src/knowledge.js';
import { deferred, settle } from './promises.js';

test('link state words, first rule that applies', () => {
  const cases = [
    [{ enabled: false, lastSyncStatus: 'syncing', lastSyncAt: 'x' }, 'En pause'],
    [{ enabled: false, lastSyncStatus: 'error' }, 'En pause'],
    [{ enabled: true, lastSyncStatus: 'syncing' }, 'Indexation…'],
    [{ enabled: true, lastSyncStatus: 'ready', lastSyncAt: '2026-01-01T00:00:00Z' }, 'Indexé'],
    [{ enabled: true, lastSyncStatus: 'ready', lastSyncAt: null }, 'Prêt'],
    [{ enabled: true, lastSyncStatus: 'error', lastSyncAt: 'x' }, 'Erreur'],
    [{ enabled: true, lastSyncStatus: 'pending' }, 'En attente'],
    [{ enabled: true, lastSyncStatus: 'autre' }, 'En attente'],
  ];
  for (const [link, want] of cases) assert.equal(linkStatusText(link), want, JSON.stringify(link));
  // A sync the host reports running shows whatever the stored status says,
  // even before its first message (''); a paused link stays paused.
  for (const status of ['ready', 'error', 'pending', 'syncing', undefined]) {
    for (const running of ['', 'Indexation de a.md (1/3)']) {
      const link = { enabled: true, lastSyncStatus: status, lastSyncAt: 'x' };
      assert.equal(linkStatusText(link, running), 'Indexation…', `${status} / ${JSON.stringify(running)}`);
    }
  }
  assert.equal(linkStatusText({ enabled: false, lastSyncStatus: 'ready' }, ''), 'En pause');
  assert.deepEqual(['file', 'folder', 'repo', 'drive', 'usb'].map(linkKindLabel), ['Fichiers', 'Dossier', 'Dépôt Git', 'Disque', 'usb']);
});

test('the file type rule keeps one type and leaves foreign entries alone', () => {
  const cases = [
    [['txt', 'md', 'csv'], 'png', { extensions: ['txt', 'md', 'csv', 'png'] }],
    [['txt', 'md', 'csv'], 'md', { extensions: ['txt', 'csv'] }],
    [['pdf'], 'pdf', { error: 'Au moins une extension doit rester active.' }],
    [[], 'pdf', { extensions: ['pdf'] }],
  ];
  for (const [allowed, ext, want] of cases) {
    const before = [...allowed];
    assert.deepEqual(toggleExtension(allowed, ext), want, `${allowed} / ${ext}`);
    assert.deepEqual(allowed, before);
  }
});

// A bridge whose events the test fires by hand, with the order of calls kept.
function fakeBridge() {
  const handlers = new Map();
  const log = [];
  return {
    log,
    handlers,
    listen: async (name, handler) => {
      log.push(`listen ${name}`);
      handlers.set(name, handler);
      return async () => {
        log.push(`unlisten ${name}`);
        handlers.delete(name);
      };
    },
    fire(name, payload) {
      handlers.get(name)?.({ event: name, payload });
    },
  };
}

// Timers the test moves by hand.
function fakeClock() {
  let now = 0;
  let next = 1;
  const timers = new Map();
  return {
    setTimeout: (fn, ms) => {
      const id = next++;
      timers.set(id, { fn, at: now + ms });
      return id;
    },
    clearTimeout: (id) => timers.delete(id),
    advance(ms) {
      now += ms;
      for (const [id, t] of [...timers]) {
        if (t.at <= now) {
          timers.delete(id);
          t.fn();
        }
      }
    },
    get pending() {
      return timers.size;
    },
  };
}

const outcome = (promise) => promise.then(() => 'ok', (e) => `échec: ${e}`);

test('a job that ends before its command answers is still seen', async () => {
  const bridge = fakeBridge();
  const clock = fakeClock();
  const wait = waitForJob(
    bridge,
    async () => {
      assert.deepEqual(bridge.log, ['listen background-job-done', 'listen background-job-update', 'listen host-resync']);
      bridge.fire('background-job-update', { id: 'autre', status: 'error', message: 'pas moi' });
      bridge.fire('background-job-update', { id: 'j1', status: 'done', message: '' });
      bridge.fire('background-job-done', { id: 'j1', status: 'done' });
      return 'j1';
    },
    clock,
  );
  assert.equal(await outcome(wait), 'ok');
  await settle();
  assert.equal(bridge.handlers.size, 0);
  assert.equal(clock.pending, 0);
});

test('failures: error update, cancelled update, failed start', async () => {
  const cases = [
    [{ id: 'j', status: 'error', message: 'Chemin introuvable : D:\\x' }, 'échec: Chemin introuvable : D:\\x'],
    [{ id: 'j', status: 'cancelled', message: '' }, 'échec: Indexation annulée'],
  ];
  for (const [update, want] of cases) {
    const bridge = fakeBridge();
    const wait = waitForJob(bridge, async () => 'j', fakeClock());
    await settle();
    bridge.fire('background-job-update', { id: 'j', status: 'running' });
    bridge.fire('background-job-update', update);
    bridge.fire('background-job-done', { id: 'j' });
    assert.equal(await outcome(wait), want);
    await settle();
    assert.equal(bridge.handlers.size, 0);
  }
  const bridge = fakeBridge();
  assert.equal(await outcome(waitForJob(bridge, async () => Promise.reject('Lien introuvable'), fakeClock())), 'échec: Lien introuvable');
  await settle();
  assert.equal(bridge.handlers.size, 0);
});

test('the limit restarts at each update of the job, and only of that job', async () => {
  const bridge = fakeBridge();
  const clock = fakeClock();
  const wait = outcome(waitForJob(bridge, async () => 'long', { ...clock, timeoutMs: 600_000 }));
  await settle();
  let ended = null;
  wait.then((v) => (ended = v));
  for (let i = 0; i < 5; i += 1) {
    clock.advance(590_000);
    bridge.fire('background-job-update', { id: 'long', status: 'running', message: `${i}` });
    await settle();
    assert.equal(ended, null, `update ${i}`);
  }
  clock.advance(590_000);
  bridge.fire('background-job-update', { id: 'autre', status: 'running' });
  await settle();
  assert.equal(ended, null);
  clock.advance(10_000);
  assert.equal(await wait, "échec: Délai d'indexation dépassé");
  bridge.fire('background-job-done', { id: 'long' });
  await settle();
  assert.equal(bridge.handlers.size, 0);
});

test('a subscription that resolves after the end is removed at once', async () => {
  const log = [];
  let releaseUpdate;
  const bridge = {
    listen: (name) => {
      if (name === 'background-job-update')
        return new Promise((resolve) => {
          releaseUpdate = () => resolve(async () => log.push(`unlisten ${name}`));
        });
      return Promise.reject('listen refusé');
    },
  };
  assert.equal(await outcome(waitForJob(bridge, async () => 'j', fakeClock())), 'échec: listen refusé');
  releaseUpdate();
  await settle();
  assert.deepEqual(log, ['unlisten background-job-update']);
});

test('onUpdate hears the updates of that job only, early ones included', async () => {
  const bridge = fakeBridge();
  const heard = [];
  const wait = waitForJob(
    bridge,
    async () => {
      bridge.fire('background-job-update', { id: 'j', status: 'running', message: 'Scan de /srv/docs' });
      bridge.fire('background-job-update', { id: 'autre', status: 'running', message: 'pas moi' });
      return 'j';
    },
    {
      ...fakeClock(),
      onUpdate: (job) => {
        heard.push(job.message);
        if (job.message === 'boum') throw new Error('vue partie');
      },
    },
  );
  await settle();
  bridge.fire('background-job-update', { id: 'j', status: 'running', message: 'boum' });
  bridge.fire('background-job-update', { id: 'j', status: 'running', message: '3 fichiers indexés' });
  bridge.fire('background-job-done', { id: 'j' });
  bridge.fire('background-job-update', { id: 'j', status: 'running', message: 'après la fin' });
  assert.equal(await outcome(wait), 'ok');
  assert.deepEqual(heard, ['Scan de /srv/docs', 'boum', '3 fichiers indexés']);
});

test('after the host dropped unread events, the job is read from its list, and a job in neither is ended', async () => {
  const goneOk = async () => {};
  const goneFailed = async () => {
    throw 'Chemin introuvable : /srv/docs';
  };
  // [the list's answer, whenGone, the outcome (null: still waiting), whenGone asked]
  const cases = [
    [[{ id: 'j', status: 'done', message: '' }], goneFailed, 'ok', false],
    [[{ id: 'autre', status: 'done' }, { id: 'j', status: 'error', message: 'Disque plein' }], goneOk, 'échec: Disque plein', false],
    [[{ id: 'j', status: 'cancelled' }], undefined, 'échec: Indexation annulée', false],
    [[{ id: 'j', status: 'running', message: '2 / 3' }], goneFailed, null, false],
    [[{ id: 'j', status: 'queued', message: '' }], undefined, null, false],
    // Out of the list and of the record of ended jobs: ended all the same.
    [[{ id: 'autre', status: 'done' }], undefined, 'ok', false],
    [[], goneOk, 'ok', true],
    [[{ id: 'autre', status: 'error', message: 'pas moi' }], goneFailed, 'échec: Chemin introuvable : /srv/docs', true],
    // Nothing read: the wait goes on.
    ['pas une liste', goneOk, null, false],
    [{ failure: 'Pont du host indisponible' }, goneOk, null, false],
  ];
  for (const [answer, whenGone, want, asksGone] of cases) {
    const name = JSON.stringify(answer);
    const bridge = fakeBridge();
    const asked = [];
    bridge.invoke = async (command, args) => {
      asked.push([command, args]);
      if (answer?.failure) throw answer.failure;
      return answer;
    };
    let goneAsked = false;
    const options = { ...fakeClock() };
    if (whenGone)
      options.whenGone = () => {
        goneAsked = true;
        return whenGone();
      };
    let ended = null;
    const wait = outcome(waitForJob(bridge, async () => 'j', options));
    wait.then((v) => (ended = v));
    await settle();
    bridge.fire('host-resync', null);
    await settle();
    await settle();
    assert.deepEqual(asked, [['list_background_jobs', {}]], name);
    assert.equal(ended, want, name);
    assert.equal(goneAsked, asksGone, name);
    if (want === null) {
      bridge.fire('background-job-done', { id: 'j' });
      assert.equal(await wait, 'ok');
    }
    await settle();
    assert.equal(bridge.handlers.size, 0, name);
  }
});

test('dropped events before the job id is known: the list is read once it is', async () => {
  const bridge = fakeBridge();
  const asked = [];
  bridge.invoke = async (command) => {
    asked.push(command);
    return [{ id: 'j', status: 'error', message: 'Lien introuvable' }];
  };
  const answer = deferred();
  const wait = outcome(waitForJob(bridge, () => answer.promise, fakeClock()));
  await settle();
  bridge.fire('host-resync', null);
  await settle();
  assert.deepEqual(asked, [], 'no id yet, nothing to look for');
  answer.resolve('j');
  await settle();
  assert.deepEqual(asked, ['list_background_jobs'], 'read once the id is known');
  assert.equal(await wait, 'échec: Lien introuvable');
  await settle();
  assert.equal(bridge.handlers.size, 0);
});

test("a sync job's outcome read from its link's stored status", async () => {
  const link = { id: 'l1', knowledgeBaseId: 'kb' };
  const cases = [
    [[{ id: 'l1', lastSyncStatus: 'ready' }], 'ok'],
    [[{ id: 'l1', lastSyncStatus: 'syncing' }], 'ok'],
    [[{ id: 'l2', lastSyncStatus: 'error', lastSyncError: 'pas moi' }, { id: 'l1', lastSyncStatus: 'error', lastSyncError: 'Chemin introuvable : /x' }], 'échec: Chemin introuvable : /x'],
    [[{ id: 'l1', lastSyncStatus: 'error', lastSyncError: null }], `échec: ${SYNC_FAILED_TEXT}`],
    [[{ id: 'l1', lastSyncStatus: 'error', lastSyncError: '' }], "échec: Échec de l'indexation"],
    // The link gone, or no list: nothing says it failed.
    [[], 'ok'],
    ['pas une liste', 'ok'],
    [{ failure: 'Base de contexte introuvable' }, 'ok'],
  ];
  for (const [answer, want] of cases) {
    const asked = [];
    const invoke = async (command, args) => {
      asked.push([command, args]);
      if (answer?.failure) throw answer.failure;
      return answer;
    };
    assert.equal(await outcome(linkSyncOutcome(invoke, link)()), want, JSON.stringify(answer));
    assert.deepEqual(asked, [['list_context_links', { kbId: 'kb' }]]);
  }
});
