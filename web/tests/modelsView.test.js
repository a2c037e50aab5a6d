import { test } from 'node:test';
import assert from 'node:assert/strict';
import { modelCatalog, rateCompatibility } from '../src/models.js';
import {
  catalogFor,
  deleteQuestion,
  fallbackChoices,
  hardwareLine,
  isPullReported,
  ramOf,
  withDefaultModel,
  withFallback,
} from '../src/views/models/modelsModel.js';

test('filters keep catalogue order; "embedding" is entries 24 to 26', () => {
  assert.deepEqual(
    catalogFor('embedding').map((e) => e.id),
    [modelCatalog[23].id, modelCatalog[24].id, modelCatalog[25].id],
  );
  assert.deepEqual(catalogFor('embedding').map((e) => e.id), ['nomic-embed-text', 'mxbai-embed-large', 'snowflake-arctic-embed:xs']);
  assert.equal(catalogFor('all').length, 33);
  assert.deepEqual(catalogFor('code').map((e) => e.id), ['deepseek-coder:6.7b', 'codellama:7b', 'starcoder2:7b', 'qwen2.5-coder:7b']);
  assert.equal(catalogFor('vision').length, 4);
});

test('without hardware the ratings use 8 Go', () => {
  const ram = ramOf(null);
  const byId = (id) => modelCatalog.find((e) => e.id === id);
  assert.equal(rateCompatibility(byId('llama3.2:3b'), ram), 'compatible');
  assert.equal(rateCompatibility(byId('gemma2:9b'), ram), 'not_recommended');
  assert.equal(ramOf({ totalRamGb: 15.9 }), 15.9);
});

test('hardware line and GPU badges', () => {
  const cases = [
    [{ totalRamGb: 15.9, cpuCores: 8, gpus: [], hasDiscreteGpu: false }, 'RAM : 15.9 Go · 8 cœurs', []],
    [
      {
        totalRamGb: 32,
        cpuCores: 16,
        gpus: [
          { name: 'Intel UHD 770', vramGb: null, kind: 'integrated' },
          { name: 'RTX 4070', vramGb: 12.5, kind: 'discrete' },
        ],
        hasDiscreteGpu: true,
      },
      'RAM : 32 Go · 16 cœurs',
      [
        { className: 'gpu-badge gpu-badge--integrated', text: 'Intel UHD 770', title: undefined },
        { className: 'gpu-badge gpu-badge--discrete', text: 'RTX 4070 (12.5 Go)', title: '12.5 Go VRAM' },
        { className: 'gpu-badge gpu-badge--discrete', text: ' GPU dédié', title: undefined },
      ],
    ],
  ];
  for (const [hardware, text, badges] of cases) assert.deepEqual(hardwareLine(hardware), { text, badges });
});

test('fallback choices: every installed name but the default', () => {
  assert.deepEqual(fallbackChoices(['llama3.2:3b', 'mistral:7b'], 'llama3.2:3b'), ['mistral:7b']);
  assert.deepEqual(fallbackChoices(['llama3.2:3b'], 'llama3.2:3b'), []);
  assert.deepEqual(fallbackChoices([], 'llama3.2:3b'), []);
});

test('settings writes change only their own keys', () => {
  const stored = { dataDir: '/srv/tlx', selectedModels: ['llama3.2:3b'], defaultModel: 'llama3.2:3b', fallbackModel: 'mistral:7b', airGapped: true };
  assert.deepEqual(withDefaultModel(stored, 'qwen2.5:7b'), { ...stored, selectedModels: ['llama3.2:3b', 'qwen2.5:7b'], defaultModel: 'qwen2.5:7b' });
  assert.deepEqual(withDefaultModel(stored, 'llama3.2:3b').selectedModels, ['llama3.2:3b']);
  assert.deepEqual(withFallback(stored, '  gemma2:2b '), { ...stored, fallbackModel: 'gemma2:2b' });
  const none = withFallback(stored, '   ');
  assert.equal('fallbackModel' in none, false);
  assert.equal(stored.fallbackModel, 'mistral:7b', 'the record read is left alone');
});

test('delete question and reported pulls', () => {
  assert.equal(deleteQuestion('mistral:7b'), 'Supprimer le modèle « mistral:7b » ?');
  const pull = (fields) => ({ phase: 'model_pull', message: '', percent: 40, currentModel: 'mistral:7b', ...fields });
  const cases = [
    [null, false],
    [pull({}), true],
    [pull({ percent: null }), true],
    [pull({ percent: 100 }), false],
    [pull({ currentModel: 'mistral' }), false],
    [pull({ phase: 'ollama_start' }), false],
  ];
  for (const [progress, want] of cases) assert.equal(isPullReported(progress, 'mistral:7b'), want, JSON.stringify(progress));
});
