import { test } from 'node:test';
import assert from 'node:assert/strict';
import { gpuLabel, previewLayout, selectionSummary, toggleModel } from '../src/onboarding/steps.js';

test('data folder preview: a plain "/" join of the trimmed text', () => {
  assert.equal(previewLayout(''), null);
  assert.equal(previewLayout('   '), null);
  assert.deepEqual(previewLayout('  /media/disque/Tolvaranix '), {
    modelsDir: '/media/disque/Tolvaranix/models',
    contextDir: '/media/disque/Tolvaranix/context',
    creativesDir: '/media/disque/Tolvaranix/creatives',
    activityDir: '/media/disque/Tolvaranix/activity',
  });
  assert.equal(previewLayout('/media/disque/').modelsDir, '/media/disque/models');
  assert.equal(previewLayout('/').activityDir, '/activity');
});

test('ticking and unticking: the default and the advice follow the first remaining id', () => {
  const start = { selected: ['llama3.2:3b'], defaultModel: 'llama3.2:3b', adviceModel: null };
  const two = toggleModel(start, 'gemma2:2b');
  assert.deepEqual(two, { selected: ['llama3.2:3b', 'gemma2:2b'], defaultModel: 'llama3.2:3b', adviceModel: 'gemma2:2b' });
  const three = toggleModel(two, 'phi3:mini');
  assert.deepEqual(toggleModel(three, 'llama3.2:3b'), {
    selected: ['gemma2:2b', 'phi3:mini'],
    defaultModel: 'gemma2:2b',
    adviceModel: 'phi3:mini',
  });
  assert.deepEqual(toggleModel(three, 'phi3:mini'), { selected: ['llama3.2:3b', 'gemma2:2b'], defaultModel: 'llama3.2:3b', adviceModel: 'llama3.2:3b' });
  // The last one unticked: nothing selected, the default left as it was.
  assert.deepEqual(toggleModel(start, 'llama3.2:3b'), { selected: [], defaultModel: 'llama3.2:3b', adviceModel: null });
  assert.deepEqual(toggleModel({ selected: ['a'], defaultModel: 'a', adviceModel: 'a' }, 'a'), {
    selected: [],
    defaultModel: 'a',
    adviceModel: null,
  });
});

test('selection summary: ids outside the catalogue count and weigh nothing', () => {
  assert.equal(selectionSummary(['llama3.2:3b']), '1 modèle(s) sélectionné(s) · ~2.0 Go à télécharger · 8 Go RAM recommandés');
  assert.equal(
    selectionSummary(['llama3.2:3b', 'llama3.2:1b', 'perso:latest']),
    '3 modèle(s) sélectionné(s) · ~3.3 Go à télécharger · 8 Go RAM recommandés',
  );
  assert.equal(selectionSummary(['gemma2:9b', 'nomic-embed-text']), '2 modèle(s) sélectionné(s) · ~5.7 Go à télécharger · 16 Go RAM recommandés');
  assert.equal(selectionSummary([]), '0 modèle(s) sélectionné(s) · ~0.0 Go à télécharger · 0 Go RAM recommandés');
});

test('GPU label', () => {
  assert.equal(gpuLabel({ gpus: [{ name: 'RTX 3060', vramGb: 12 }, { name: 'autre', vramGb: 2 }] }), 'RTX 3060 (12 Go VRAM)');
  assert.equal(gpuLabel({ gpus: [{ name: 'Intel UHD', vramGb: null }] }), 'Intel UHD');
  assert.equal(gpuLabel({ gpus: [] }), null);
  assert.equal(gpuLabel(null), null);
});
