import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createLatestRequest, createSettingsQueue } from '../src/requests.js';
import { deferred, settle } from './promises.js';

test('only the last request started is applied, even when an older one answers last', async () => {
  const latest = createLatestRequest();
  const applied = [];
  const first = deferred();
  const second = deferred();
  latest.run(() => first.promise, (v) => applied.push(v), (e) => applied.push(`échec ${e}`));
  latest.run(() => second.promise, (v) => applied.push(v), (e) => applied.push(`échec ${e}`));
  second.resolve('filtre index');
  await settle();
  first.resolve('toutes');
  await settle();
  assert.deepEqual(applied, ['filtre index']);

  const late = deferred();
  latest.run(() => late.promise, (v) => applied.push(v), (e) => applied.push(`échec ${e}`));
  const newest = deferred();
  latest.run(() => newest.promise, (v) => applied.push(v), (e) => applied.push(`échec ${e}`));
  late.reject('ancienne');
  newest.reject('récente');
  await settle();
  assert.deepEqual(applied, ['filtre index', 'échec récente']);

  const dropped = deferred();
  latest.run(() => dropped.promise, (v) => applied.push(v));
  latest.drop();
  dropped.resolve('après la vue');
  await settle();
  assert.equal(applied.length, 2);
  latest.run(() => {
    throw 'synchrone';
  }, null, (e) => applied.push(`échec ${e}`));
  await settle();
  assert.deepEqual(applied.at(-1), 'échec synchrone');
});

// A host whose get and save answer only when the test says so.
function slowHost(initial) {
  let stored = { ...initial };
  const waiting = [];
  const invoke = (command, args) => {
    const step = deferred();
    waiting.push({ command, step });
    return step.promise.then(() => {
      if (command === 'get_host_settings') return { ...stored };
      if (command === 'save_host_settings') {
        if (args.settings.fail) throw 'Écriture refusée';
        stored = { ...args.settings };
        return null;
      }
      throw `inconnu ${command}`;
    });
  };
  return {
    invoke,
    get stored() {
      return stored;
    },
    async answerAll() {
      await settle();
      while (waiting.length) {
        waiting.shift().step.resolve();
        await settle();
      }
    },
    get waiting() {
      return waiting.map((w) => w.command);
    },
  };
}

test('two settings writers in flight both keep their key', async () => {
  const host = slowHost({ dataDir: 'D:\\T', defaultModel: 'a', fallbackModel: null, airGapped: false });
  const update = createSettingsQueue(host.invoke);
  const one = update((s) => ({ ...s, defaultModel: 'mistral:7b' }));
  const two = update((s) => ({ ...s, fallbackModel: 'llama3.2:3b' }));
  await settle();
  // The second read waits for the first save.
  assert.deepEqual(host.waiting, ['get_host_settings']);
  await host.answerAll();
  await Promise.all([one, two]);
  assert.deepEqual(host.stored, { dataDir: 'D:\\T', defaultModel: 'mistral:7b', fallbackModel: 'llama3.2:3b', airGapped: false });
});

test('a failed write is reported to its writer and the queue goes on', async () => {
  const host = slowHost({ defaultModel: 'a' });
  const update = createSettingsQueue(host.invoke);
  const bad = update((s) => ({ ...s, fail: true }));
  const good = update((s) => {
    const { fallbackModel, ...rest } = s;
    return { ...rest, defaultModel: 'b' };
  });
  await host.answerAll();
  await assert.rejects(bad, (e) => e === 'Écriture refusée');
  assert.deepEqual(await good, { defaultModel: 'b' });
  assert.deepEqual(host.stored, { defaultModel: 'b' });
});
