import { test } from 'node:test';
import assert from 'node:assert/strict';
import { QUIET_MS, createTypedField } from '../src/typedField.js';

// Every promise job and I/O turn queued so far has run.
const turns = () => new Promise((resolve) => setImmediate(resolve));

// An input as the field sees it: its value and caret, its listeners, its
// document's focus. Keys are typed at the caret.
function fakeInput(value = '') {
  const listeners = new Map();
  const doc = { activeElement: null };
  const fire = (type, event = {}) => {
    for (const fn of listeners.get(type) ?? []) fn(event);
  };
  let text = value;
  const input = {
    selectionStart: value.length,
    selectionEnd: value.length,
    // As an input does: a new value puts the caret at its end.
    get value() {
      return text;
    },
    set value(next) {
      text = next;
      input.selectionStart = next.length;
      input.selectionEnd = next.length;
    },
    ownerDocument: doc,
    addEventListener: (type, fn) => listeners.set(type, [...(listeners.get(type) ?? []), fn]),
    removeEventListener: (type, fn) => listeners.set(type, (listeners.get(type) ?? []).filter((f) => f !== fn)),
    setSelectionRange(start, end) {
      input.selectionStart = start;
      input.selectionEnd = end;
    },
    type(keys, { composing = false } = {}) {
      for (const ch of keys) {
        fire('keydown');
        const at = input.selectionStart;
        text = text.slice(0, at) + ch + text.slice(input.selectionEnd);
        input.setSelectionRange(at + ch.length, at + ch.length);
        fire('input', { isComposing: composing });
      }
    },
    endComposition: () => fire('compositionend', { isComposing: false }),
  };
  return input;
}

// Timers the test moves by hand.
function fakeTimers() {
  let now = 0;
  let next = 1;
  const due = new Map();
  return {
    setTimeout: (fn, ms) => {
      due.set(next, { at: now + ms, fn });
      return next++;
    },
    clearTimeout: (id) => due.delete(id),
    advance(ms) {
      now += ms;
      for (const [id, t] of [...due].sort((a, b) => a[1].at - b[1].at)) {
        if (t.at <= now && due.has(id)) {
          due.delete(id);
          t.fn();
        }
      }
    },
  };
}

test('the text is read once no key has come for the quiet time, keys after the activation included', async () => {
  const timers = fakeTimers();
  const field = createTypedField('', timers);
  const input = fakeInput();
  field.ref(input);
  input.type('Factur');
  let read = null;
  field.settled().then((text) => (read = text));
  // The keys the engine still held arrive after the click, each before the quiet time ends.
  for (const ch of 'ationAH') {
    timers.advance(QUIET_MS - 1);
    input.type(ch);
  }
  await turns();
  assert.equal(read, null, 'read while keys still came');
  timers.advance(QUIET_MS);
  await turns();
  assert.equal(read, 'FacturationAH');
});

test('after a create, the field is emptied only if it holds what was sent', () => {
  const cases = [
    // [in the field, sent, left]
    ['Compta', 'Compta', ''],
    ['Compta 2', 'Compta', 'Compta 2'],
    ['', '', ''],
  ];
  for (const [shown, sent, left] of cases) {
    const field = createTypedField('', fakeTimers());
    const input = fakeInput();
    field.ref(input);
    input.type(shown);
    field.clearAfter(sent);
    assert.equal(input.value, left, JSON.stringify([shown, sent]));
  }
});

test('a field that goes keeps its text for the next one; put() writes into the field shown', () => {
  const field = createTypedField('début', fakeTimers());
  const first = fakeInput();
  field.ref(first);
  assert.equal(first.value, 'début');
  first.type(' suite');
  field.ref(null);
  assert.equal(field.read(), 'début suite');
  const second = fakeInput();
  field.ref(second);
  assert.equal(second.value, 'début suite');
  field.put('remplacé');
  assert.equal(second.value, 'remplacé');
  assert.equal(field.read(), 'remplacé');
});

test('a press on the control keeps the focus only in a field being typed in', () => {
  const field = createTypedField('', fakeTimers());
  const input = fakeInput();
  field.ref(input);
  let prevented = 0;
  const press = { preventDefault: () => (prevented += 1) };
  field.keepFocus(press);
  assert.equal(prevented, 0);
  input.ownerDocument.activeElement = input;
  field.keepFocus(press);
  assert.equal(prevented, 1);
});

test('a shaped field turns each letter as it comes, none lost, the caret where it was', async () => {
  const timers = fakeTimers();
  const field = createTypedField('', timers, { shape: (text) => text.toUpperCase() });
  const input = fakeInput();
  field.ref(input);
  input.type('wxyz-1016');
  assert.equal(input.value, 'WXYZ-1016');
  // A letter typed in the middle stays there, and so does the caret after it.
  input.setSelectionRange(4, 4);
  input.type('ab');
  assert.equal(input.value, 'WXYZAB-1016');
  assert.deepEqual([input.selectionStart, input.selectionEnd], [6, 6]);
  // Letters of a composition under way are left alone until it ends.
  input.setSelectionRange(input.value.length, input.value.length);
  input.type('é', { composing: true });
  assert.equal(input.value, 'WXYZAB-1016é');
  input.endComposition();
  assert.equal(input.value, 'WXYZAB-1016É');
  let read = null;
  field.settled().then((text) => (read = text));
  timers.advance(QUIET_MS);
  await turns();
  assert.equal(read, 'WXYZAB-1016É');
});

test('a key that reaches the page while the host is asked is waited for, then the host is asked again', async () => {
  const timers = fakeTimers();
  const asked = [];
  // The host's answer comes when the test says; a held key may come before it.
  const roundTrip = () => new Promise((resolve) => asked.push(resolve));
  const field = createTypedField('', timers, { roundTrip });
  const input = fakeInput();
  field.ref(input);
  input.type('Poste atel');
  let read = null;
  field.settled().then((text) => (read = text));
  timers.advance(QUIET_MS);
  assert.equal(asked.length, 1, 'the host is asked once the keys are quiet');
  // The engine hands the page its next key ahead of the host's answer.
  input.type('i');
  asked[0]();
  await turns();
  assert.equal(read, null, 'read with a key just come');
  input.type('er');
  timers.advance(QUIET_MS);
  assert.equal(asked.length, 2, 'the host is asked again');
  asked[1]();
  await turns();
  assert.equal(read, 'Poste atelier');
});
