import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createBaseToggles, newProjectName, projectSummary, toggledBases } from '../src/projects.js';
import { deferred, settle } from './promises.js';

test('names, summaries and the toggled list', () => {
  assert.deepEqual(['', '   ', '  Alpha ', '\tB\n'].map(newProjectName), ['Nouveau projet', 'Nouveau projet', 'Alpha', 'B']);
  assert.equal(projectSummary({ knowledgeBaseIds: [], isActive: false }), '0 base(s) · inactif');
  assert.equal(projectSummary({ knowledgeBaseIds: ['a', 'b'], isActive: true }), '2 base(s) · projet actif');
  assert.deepEqual(toggledBases(['a', 'c'], 'b'), ['a', 'c', 'b']);
  assert.deepEqual(toggledBases(['a', 'c'], 'a'), ['c']);
  assert.deepEqual(toggledBases(['a'], 'a'), []);
  assert.deepEqual(toggledBases(undefined, 'a'), ['a']);
});

// A host that answers each update when the test says, with the list sorted as the host does.
function scriptedHost() {
  const sent = [];
  const answers = [];
  return {
    sent,
    update(id, ids) {
      sent.push(ids);
      const d = deferred();
      answers.push({ d, ids });
      return d.promise;
    },
    answer(i) {
      answers[i].d.resolve({ id: 'p', knowledgeBaseIds: [...answers[i].ids].sort() });
    },
    fail(i) {
      answers[i].d.reject('Base de contexte introuvable : z');
    },
  };
}

test('quick clicks run one at a time, each from the last answer', async () => {
  const host = scriptedHost();
  const loaded = { p: ['m'] };
  const toggles = createBaseToggles({ update: (id, ids) => host.update(id, ids), loadedIds: (id) => loaded[id] });
  const one = toggles.toggle('p', 'z');
  const two = toggles.toggle('p', 'a');
  await settle();
  assert.deepEqual(host.sent, [['m', 'z']]);
  host.answer(0);
  await one;
  await settle();
  assert.deepEqual(host.sent, [['m', 'z'], ['m', 'z', 'a']]);
  host.answer(1);
  await two;

  // Before a later load is shown, the last answer stays the base.
  const stamp = toggles.loadStarted();
  const three = toggles.toggle('p', 'm');
  await settle();
  assert.deepEqual(host.sent.at(-1), ['a', 'z']);
  host.answer(2);
  await three;
  // This load started before the last answer: it does not replace it.
  toggles.loadApplied(stamp);
  loaded.p = ['a', 'm', 'z'];
  toggles.toggle('p', 'q');
  await settle();
  assert.deepEqual(host.sent.at(-1), ['a', 'z', 'q']);
  host.answer(3);
  await settle();

  // A load started after the answers: its list is used again.
  const later = toggles.loadStarted();
  loaded.p = ['x'];
  toggles.loadApplied(later);
  toggles.toggle('p', 'y');
  await settle();
  assert.deepEqual(host.sent.at(-1), ['x', 'y']);
});

test('a failed update rejects its click and the next one still runs', async () => {
  const host = scriptedHost();
  const toggles = createBaseToggles({ update: (id, ids) => host.update(id, ids), loadedIds: () => ['m'] });
  const one = toggles.toggle('p', 'z');
  const two = toggles.toggle('p', 'a');
  await settle();
  host.fail(0);
  await assert.rejects(one, (e) => e === 'Base de contexte introuvable : z');
  await settle();
  assert.deepEqual(host.sent, [['m', 'z'], ['m', 'a']]);
  host.answer(1);
  assert.deepEqual(await two, { id: 'p', knowledgeBaseIds: ['a', 'm'] });

  // Another project has its own line.
  const other = toggles.toggle('q', 'b');
  await settle();
  assert.deepEqual(host.sent.at(-1), ['m', 'b']);
  host.answer(2);
  await other;
});
