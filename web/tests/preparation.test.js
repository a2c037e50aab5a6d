import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ensureModelServer, isNotFoundError } from '../src/preparation.js';

// A scripted host: answers (or failures) by command, every call recorded.
function scriptedInvoke(script) {
  const calls = [];
  const invoke = async (command, args) => {
    calls.push([command, args]);
    const queue = script[command];
    const step = Array.isArray(queue) ? queue.shift() : queue;
    if (step && typeof step === 'object' && 'fail' in step) throw step.fail;
    return step?.ok ?? null;
  };
  return { invoke, calls };
}

test('not-found failures, by the error-text rule and in any case', () => {
  const cases = [
    ['Ollama installé mais binaire introuvable', true],
    ['Error: binary NOT FOUND', true],
    [new Error('Error:  program not found in PATH'), true],
    ['Binaire Ollama INTROUVABLE', true],
    ['Ollama non installé', false],
    ["Ollama n'a pas démarré à temps", false],
    ['notfound', false],
    [null, false],
    [42, false],
  ];
  for (const [failure, want] of cases) assert.equal(isNotFoundError(failure), want, String(failure));
});

test('ensureModelServer: a running start is enough', async () => {
  const host = scriptedInvoke({ ensure_ollama_running: { ok: null } });
  await ensureModelServer(['llama3.2:3b'], host.invoke);
  assert.deepEqual(host.calls, [['ensure_ollama_running', {}]]);
});

test('ensureModelServer: a missing program is pulled for, other failures pass unchanged', async () => {
  const found = scriptedInvoke({
    ensure_ollama_running: { fail: 'Ollama installé mais binaire introuvable' },
    pull_models: { ok: null },
  });
  await ensureModelServer(['llama3.2:3b', 'gemma2:2b'], found.invoke);
  assert.deepEqual(found.calls, [
    ['ensure_ollama_running', {}],
    ['pull_models', { models: ['llama3.2:3b', 'gemma2:2b'] }],
  ]);

  const pullFails = scriptedInvoke({
    ensure_ollama_running: { fail: 'not found' },
    pull_models: { fail: 'Échec du téléchargement du modèle x' },
  });
  await assert.rejects(ensureModelServer(['x'], pullFails.invoke), (e) => e === 'Échec du téléchargement du modèle x');

  const other = new Error('Ollama non installé');
  const refused = scriptedInvoke({ ensure_ollama_running: { fail: other } });
  await assert.rejects(ensureModelServer(undefined, refused.invoke), (e) => e === other);
  assert.deepEqual(refused.calls, [['ensure_ollama_running', {}]]);

  const none = scriptedInvoke({ ensure_ollama_running: { fail: 'introuvable' }, pull_models: { ok: null } });
  await ensureModelServer(undefined, none.invoke);
  assert.deepEqual(none.calls[1], ['pull_models', { models: [] }]);
});
