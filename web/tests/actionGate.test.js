import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createActionGate, isRepeatActivation, keyDown, keyUp } from '../src/actionGate.js';
import { deferred, settle } from './promises.js';

test('which activations repeat the one before them', () => {
  const cases = [
    // [event, a key held, repeats]
    [{ detail: 1 }, false, false],
    [{ detail: 2 }, false, true],
    [{ detail: 3 }, false, true],
    // A click made by the keyboard: a repeat only while a key is held.
    [{ detail: 0 }, false, false],
    [{ detail: 0 }, true, true],
    [{ detail: 1 }, true, false],
    [{ key: 'Enter', repeat: false }, false, false],
    [{ key: 'Enter', repeat: true }, false, true],
    [undefined, true, false],
    [null, false, false],
  ];
  for (const [event, held, repeats] of cases) assert.equal(isRepeatActivation(event, held), repeats, JSON.stringify([event, held]));
});

test('a key stays busy until its work has settled, other keys are free', async () => {
  let changes = 0;
  const gate = createActionGate(() => (changes += 1), () => false);
  const first = deferred();
  let runs = 0;
  const started = gate.run('create', { detail: 1 }, () => {
    runs += 1;
    return first.promise;
  });
  assert.ok(started instanceof Promise);
  assert.equal(gate.isBusy('create'), true);
  assert.equal(gate.anyBusy(), true);
  assert.equal(changes, 1);
  // The same control again, even as a new single click: nothing starts.
  assert.equal(gate.run('create', { detail: 1 }, () => (runs += 1)), null);
  assert.equal(runs, 1);
  // Another control runs beside it.
  const other = gate.run('delete:a', { detail: 1 }, () => 'at once');
  assert.notEqual(other, null);
  await other;
  assert.equal(gate.isBusy('delete:a'), false);

  first.resolve('answer');
  await started;
  assert.equal(gate.isBusy('create'), false);
  assert.equal(gate.anyBusy(), false);

  // Work that throws or rejects frees its key, and the promise answered never rejects.
  await gate.run('create', {}, () => {
    throw new Error('refusé');
  });
  assert.equal(gate.isBusy('create'), false);
  await gate.run('create', {}, () => Promise.reject('refusé'));
  assert.equal(gate.isBusy('create'), false);
});

// The host answers at once: the first click's work has ended (the list shown)
// when the second click of the double click arrives; it starts nothing.
test('the second click of a double click and a held key start nothing after a fast answer', async () => {
  let held = false;
  const gate = createActionGate(() => {}, () => held);
  let made = 0;
  const create = () => {
    made += 1;
    return Promise.resolve();
  };
  await gate.run('create', { detail: 1 }, create);
  await settle();
  assert.equal(gate.run('create', { detail: 2 }, create), null);
  assert.equal(made, 1);

  // Enter held on the button: its first click runs, the ones it repeats do not.
  await gate.run('create', { detail: 0 }, create);
  held = true;
  assert.equal(gate.run('create', { detail: 0 }, create), null);
  assert.equal(gate.run('create', { key: 'Enter', repeat: true }, create), null);
  held = false;
  await gate.run('create', { detail: 1 }, create);
  assert.equal(made, 3);
});

test('a key counts as held from its second keydown without a keyup, marked or not', () => {
  const state = { held: false, down: new Set() };
  keyDown(state, { code: 'Enter', repeat: false });
  assert.equal(state.held, false);
  // An engine that does not mark its repeats.
  keyDown(state, { code: 'Enter', repeat: false });
  assert.equal(state.held, true);
  keyUp(state, { code: 'Enter' });
  assert.equal(state.held, false);
  keyDown(state, { code: 'Enter' });
  assert.equal(state.held, false);
  keyUp(state, { code: 'Enter' });
  // One marked as a repeat, and another key pressed meanwhile.
  keyDown(state, { code: 'Space', repeat: true });
  assert.equal(state.held, true);
  keyDown(state, { code: 'KeyA' });
  assert.equal(state.held, false);
});
