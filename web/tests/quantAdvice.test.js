import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createAdviceLookup } from '../src/quantAdvice.js';
import { settle } from './promises.js';

function fakeTimers() {
  let now = 0;
  let next = 1;
  const timers = new Map();
  return {
    setTimeout: (fn, ms) => {
      timers.set(next, { fn, at: now + ms });
      return next++;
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
  };
}


function setup(answer) {
  const timers = fakeTimers();
  const asked = [];
  const pending = [];
  const states = [];
  const lookup = createAdviceLookup({
    timers,
    onChange: (s) => states.push(s),
    invoke: (command, args) => {
      asked.push([command, args]);
      return new Promise((resolve, reject) => pending.push({ model: args.model, resolve, reject, answer }));
    },
  });
  return { timers, asked, pending, states, lookup, last: () => states.at(-1) };
}

const q4 = (model) => ({ quantization: 'q4', ollamaTag: `${model}-q4`, message: 'm', reason: 'r' });

test('asked 200 ms after the last change, with the trimmed name', async () => {
  const t = setup();
  t.lookup.setTarget('llama3.2');
  assert.deepEqual(t.last(), { advice: null, loading: true });
  t.timers.advance(150);
  t.lookup.setTarget('  llama3.2:3b ');
  t.timers.advance(199);
  await settle();
  assert.equal(t.asked.length, 0);
  t.timers.advance(1);
  await settle();
  assert.deepEqual(t.asked, [['get_quantization_advice', { model: 'llama3.2:3b' }]]);
  t.pending[0].resolve(q4('llama3.2:3b'));
  await settle();
  assert.deepEqual(t.last(), { advice: q4('llama3.2:3b'), loading: false });
});

test('an answer for an older target is dropped and does not clear loading', async () => {
  const t = setup();
  t.lookup.setTarget('a');
  t.timers.advance(200);
  await settle();
  t.lookup.setTarget('b');
  t.pending[0].resolve(q4('a'));
  await settle();
  assert.deepEqual(t.last(), { advice: null, loading: true });
  t.timers.advance(200);
  await settle();
  t.pending[1].reject('Modèle inconnu');
  await settle();
  assert.deepEqual(t.last(), { advice: null, loading: false });
});

test('a blank target shows nothing and cancels the pending ask', async () => {
  const t = setup();
  t.lookup.setTarget('mistral:7b');
  t.lookup.setTarget('   ');
  assert.deepEqual(t.last(), { advice: null, loading: false });
  t.timers.advance(1000);
  await settle();
  assert.equal(t.asked.length, 0);
  t.lookup.setTarget('mistral:7b');
  t.lookup.dispose();
  const seen = t.states.length;
  t.timers.advance(1000);
  await settle();
  assert.equal(t.asked.length, 0);
  assert.equal(t.states.length, seen);
});
