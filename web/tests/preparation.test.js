import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ACTIVITY_LOG_LIMIT,
  appendActivity,
  ensureModelServer,
  failedStatus,
  isNotFoundError,
  NOT_RUNNING_TEXT,
  phaseLabel,
  progressView,
  READY_PROGRESS,
  runPreparation,
  START_PROGRESS,
  statusLine,
} from '../src/preparation.js';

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

// A failure as the bridge gives it: the host's text, and its kind beside.
function hostFailure(text, kind) {
  const failure = new Error(text);
  failure.kind = kind;
  return failure;
}

test('a missing program is told by the failure\'s kind, never by its words', () => {
  const cases = [
    [hostFailure('Ollama installé mais binaire introuvable', 'not_found'), true],
    // Other words, the same kind.
    [hostFailure("Installation automatique d'Ollama impossible (programme absent)", 'not_found'), true],
    [hostFailure('', 'not_found'), true],
    // The words of a missing program, another kind or none.
    [hostFailure('Binaire Ollama INTROUVABLE', 'general'), false],
    [hostFailure('Error: program not found in PATH', 'unreachable'), false],
    [hostFailure("Ollama s'est arrêté au démarrage (code 1) : Error: libcuda.so not found", 'general'), false],
    [new Error('Ollama installé mais binaire introuvable'), false],
    ['Ollama installé mais binaire introuvable', false],
    [{ kind: 'not_found' }, true],
    [{ kind: 'NOT_FOUND' }, false],
    [null, false],
    [undefined, false],
    [42, false],
  ];
  for (const [failure, want] of cases) assert.equal(isNotFoundError(failure), want, `${String(failure)} / ${failure?.kind}`);
});

test('ensureModelServer: a running start is enough', async () => {
  const host = scriptedInvoke({ ensure_ollama_running: { ok: null } });
  await ensureModelServer(['llama3.2:3b'], host.invoke);
  assert.deepEqual(host.calls, [['ensure_ollama_running', {}]]);
});

test('ensureModelServer: a missing program is pulled for, other failures pass unchanged', async () => {
  const found = scriptedInvoke({
    ensure_ollama_running: { fail: hostFailure('Ollama installé mais binaire introuvable', 'not_found') },
    pull_models: { ok: null },
  });
  await ensureModelServer(['llama3.2:3b', 'gemma2:2b'], found.invoke);
  assert.deepEqual(found.calls, [
    ['ensure_ollama_running', {}],
    ['pull_models', { models: ['llama3.2:3b', 'gemma2:2b'] }],
  ]);

  const pullFails = scriptedInvoke({
    ensure_ollama_running: { fail: hostFailure('not found', 'not_found') },
    pull_models: { fail: 'Échec du téléchargement du modèle x' },
  });
  await assert.rejects(ensureModelServer(['x'], pullFails.invoke), (e) => e === 'Échec du téléchargement du modèle x');

  const other = hostFailure('Ollama non installé', 'general');
  const refused = scriptedInvoke({ ensure_ollama_running: { fail: other } });
  await assert.rejects(ensureModelServer(undefined, refused.invoke), (e) => e === other);
  assert.deepEqual(refused.calls, [['ensure_ollama_running', {}]]);

  // The words alone are no missing program.
  const words = hostFailure('Binaire Ollama introuvable', 'general');
  const worded = scriptedInvoke({ ensure_ollama_running: { fail: words }, pull_models: { ok: null } });
  await assert.rejects(ensureModelServer(['x'], worded.invoke), (e) => e === words);
  assert.deepEqual(worded.calls, [['ensure_ollama_running', {}]]);

  const none = scriptedInvoke({ ensure_ollama_running: { fail: hostFailure('absent', 'not_found') }, pull_models: { ok: null } });
  await ensureModelServer(undefined, none.invoke);
  assert.deepEqual(none.calls[1], ['pull_models', { models: [] }]);
});

test('activity log: no repeat in a row, the last 80 kept, no message no line', () => {
  const fold = (messages) => messages.reduce(appendActivity, []);
  assert.deepEqual(fold(['A', 'A', 'B', 'A']), ['A', 'B', 'A']);
  assert.deepEqual(fold(['A', '', null, undefined, 7, 'A']), ['A']);
  const eighty = Array.from({ length: ACTIVITY_LOG_LIMIT }, (_, i) => `m${i}`);
  const full = fold(eighty);
  assert.equal(full.length, 80);
  const next = appendActivity(full, 'm80');
  assert.equal(next.length, 80);
  assert.equal(next[0], 'm1');
  assert.equal(next[79], 'm80');
  assert.equal(appendActivity(next, 'm80'), next, 'a repeat leaves the same list');
});

test('phase labels; unknown phases shown as sent', () => {
  assert.deepEqual(['ollama_download', 'ollama_install', 'ollama_start', 'model_pull', 'autre'].map(phaseLabel), [
    "Téléchargement d'Ollama",
    "Installation d'Ollama",
    "Démarrage d'Ollama",
    'Téléchargement des modèles',
    'autre',
  ]);
});

test('bar, percent, byte figures and model line of a progress record', () => {
  const cases = [
    [null, { barWidth: '10%', indeterminate: false, percentLabel: null }],
    [{ phase: 'ollama_start', percent: null }, { barWidth: '40%', indeterminate: true, percentLabel: null }],
    [{ percent: 37.6 }, { barWidth: '37.6%', indeterminate: false, percentLabel: '38 %' }],
    [{ percent: 120 }, { barWidth: '100%', indeterminate: false, percentLabel: '120 %' }],
    [{ percent: 0 }, { barWidth: '0%', indeterminate: false, percentLabel: '0 %' }],
    [{ percent: -5 }, { barWidth: '0%', indeterminate: false, percentLabel: '-5 %' }],
  ];
  for (const [progress, want] of cases) {
    const { barWidth, indeterminate, percentLabel } = progressView(progress);
    assert.deepEqual({ barWidth, indeterminate, percentLabel }, want, JSON.stringify(progress));
  }
  assert.deepEqual(progressView({ bytesDownloaded: 512, bytesTotal: 2048 }).bytes, { downloaded: 512, total: 2048, left: 1536 });
  assert.deepEqual(progressView({ bytesDownloaded: 3000, bytesTotal: 2048 }).bytes.left, 0);
  assert.equal(progressView({ bytesDownloaded: 3000, bytesTotal: null }).bytes, null);
  assert.equal(progressView({ bytesTotal: 10 }).bytes, null);

  const model = (fields) => progressView({ currentModel: 'llama3.2:3b', ...fields }).model;
  assert.deepEqual(model({ modelIndex: 1, modelCount: 2 }), { name: 'llama3.2:3b', suffix: ' (1/2)' });
  assert.deepEqual(model({ modelIndex: null, modelCount: 2 }), { name: 'llama3.2:3b', suffix: '' });
  assert.deepEqual(model({ modelIndex: 0, modelCount: 2 }), { name: 'llama3.2:3b', suffix: '' });
  assert.equal(progressView({ currentModel: '' }).model, null);
});

test('status line', () => {
  assert.equal(statusLine({ running: false, models: ['a', 'b'] }), 'Installation ou démarrage… · 2 modèle(s) installé(s)');
  assert.equal(statusLine({ running: true, models: [] }), 'Moteur IA actif');
  assert.equal(statusLine({ running: true }), 'Moteur IA actif');
});

// The run against a scripted host, with what it told the root.
async function run(models, script) {
  const host = scriptedInvoke(script);
  const told = [];
  const ok = await runPreparation(models, {
    invoke: host.invoke,
    begin: () => told.push('begin'),
    setError: (text) => told.push(['error', text]),
    setStatus: (status) => told.push(['status', status]),
    ready: () => told.push('ready'),
  });
  return { ok, calls: host.calls.map(([c, a]) => (Object.keys(a).length ? [c, a] : c)), told };
}

test('preparation run: order of calls and what the root is told', async () => {
  const running = (models) => ({ ok: { installed: true, running: true, models } });

  const fresh = await run(['llama3.2:3b', 'gemma2:2b'], {
    ensure_ollama_running: { ok: null },
    check_ollama: [running(['gemma2:2b']), running(['gemma2:2b', 'llama3.2:3b'])],
    pull_models: { ok: null },
  });
  assert.equal(fresh.ok, true);
  assert.deepEqual(fresh.calls, ['ensure_ollama_running', 'check_ollama', ['pull_models', { models: ['llama3.2:3b'] }], 'check_ollama']);
  assert.deepEqual(fresh.told[0], 'begin');
  assert.deepEqual(fresh.told.at(-1), 'ready');

  const installed = await run(['nomic-embed-text'], {
    ensure_ollama_running: { ok: null },
    check_ollama: running(['nomic-embed-text:latest']),
  });
  assert.deepEqual(installed.calls, ['ensure_ollama_running', 'check_ollama']);
  assert.equal(installed.ok, true);

  const notFound = await run(['llama3.2:3b'], {
    ensure_ollama_running: { fail: hostFailure('Ollama installé mais binaire introuvable', 'not_found') },
    check_ollama: [{ fail: 'Error: sonde en panne' }, running(['llama3.2:3b'])],
    pull_models: [{ ok: null }, { ok: null }],
  });
  assert.deepEqual(notFound.calls, [
    'ensure_ollama_running',
    ['pull_models', { models: ['llama3.2:3b'] }],
    'check_ollama',
    ['pull_models', { models: ['llama3.2:3b'] }],
    'check_ollama',
  ]);
  assert.deepEqual(notFound.told, ['begin', ['error', 'sonde en panne'], ['status', running(['llama3.2:3b']).ok], 'ready']);

  const refused = await run(['llama3.2:3b'], { ensure_ollama_running: { fail: 'Error: Ollama non installé' } });
  assert.deepEqual(refused, { ok: false, calls: ['ensure_ollama_running'], told: ['begin', ['error', 'Ollama non installé']] });

  const pullFails = await run(['a:1', 'b:1'], {
    ensure_ollama_running: { ok: null },
    check_ollama: running([]),
    pull_models: { fail: 'Échec du téléchargement du modèle a:1' },
  });
  assert.equal(pullFails.ok, false);
  assert.deepEqual(pullFails.calls.at(-1), ['pull_models', { models: ['a:1', 'b:1'] }]);
  assert.deepEqual(pullFails.told.at(-1), ['error', 'Échec du téléchargement du modèle a:1']);

  const down = await run(['a:1'], {
    ensure_ollama_running: { ok: null },
    check_ollama: { ok: { installed: true, running: false, models: ['a:1'] } },
  });
  assert.equal(down.ok, false);
  assert.deepEqual(down.told.at(-1), ['error', NOT_RUNNING_TEXT]);
  const blind = await run(['a:1'], {
    ensure_ollama_running: { ok: null },
    check_ollama: { fail: 'panne' },
    pull_models: { ok: null },
  });
  assert.deepEqual(blind.calls, ['ensure_ollama_running', 'check_ollama', ['pull_models', { models: ['a:1'] }], 'check_ollama']);
  assert.deepEqual(blind.told.at(-1), ['error', NOT_RUNNING_TEXT]);
});

test('the page\'s own progress records', () => {
  assert.deepEqual(
    { ...START_PROGRESS },
    { phase: 'ollama_start', message: "Préparation de l'IA locale…", percent: null, bytesDownloaded: null, bytesTotal: null, currentModel: null, modelIndex: null, modelCount: null },
  );
  assert.equal(READY_PROGRESS.message, 'Prêt !');
  assert.equal(READY_PROGRESS.percent, 100);
  assert.equal(READY_PROGRESS.currentModel, null);
});

// A run that failed: its text names the step it was at, and its bar stands
// still at the last figure shown, whatever the record was.
test('a failed run names its step and its bar stops', () => {
  const cases = [
    [{ phase: 'ollama_download', percent: 42 }, "Échec : Téléchargement d'Ollama", '42%'],
    [{ phase: 'ollama_install' }, "Échec : Installation d'Ollama", '40%'],
    [{ phase: 'ollama_start', message: 'Démarrage…' }, "Échec : Démarrage d'Ollama", '40%'],
    [{ phase: 'model_pull', percent: null, currentModel: 'llama3.2:3b' }, 'Échec : Téléchargement des modèles', '40%'],
    [{ phase: 'étape_inconnue' }, 'Échec : étape_inconnue', '40%'],
    [{ phase: null, percent: 7 }, 'Échec de la préparation', '7%'],
    [null, 'Échec de la préparation', '10%'],
  ];
  for (const [progress, text, width] of cases) {
    const what = JSON.stringify(progress);
    assert.equal(failedStatus(progress), text, what);
    const view = progressView(progress, true);
    assert.equal(view.indeterminate, false, what);
    assert.equal(view.barWidth, width, what);
  }
  // The same records while the run lasts: a bar with no figure keeps moving.
  assert.equal(progressView({ phase: 'ollama_install' }).indeterminate, true);
  assert.equal(progressView({ phase: 'ollama_install' }, false).indeterminate, true);
});
