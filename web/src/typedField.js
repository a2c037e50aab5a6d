import { useRef } from 'react';

import { invoke } from './bridge.js';

// A text field the page never redraws while it is typed in: the field holds
// its own value, so a key costs the view no render and keys never queue up
// behind the view's work, and a create or save reads the field itself when
// it is activated, never a state one render behind the last key. The page
// writes into the field only when it means to replace the text (a reload, a
// reset), through put().
//
// Keys typed just before a click may reach the page after it: the engine
// sends a click ahead of the keys it still holds for a busy page. So a press
// on the field's control leaves the focus in the field (the late keys land
// there), and the control's work reads the field once no key of it has come
// for QUIET_MS and a call to the host then comes back with no key before it.
// A quiet time alone is no proof on a loaded machine: the engine hands the
// page a held key only once the page has taken the one before, and either
// process may stall between two. The call is: the host reads it after the
// page took its last key, and by then has handed the page the next key it
// held, which reaches the page ahead of the call's answer.
//
// `shape` (say, upper case) is applied to the field's own text after each
// change, in place and with the caret where it was, so it never costs a
// letter either; not while a composition is under way, only at its end.
export const QUIET_MS = 300;

// The round trip: an inline command without effects.
const hostRoundTrip = () => invoke('get_default_data_dir');

export function createTypedField(initial = '', timers = globalThis, { shape = null, roundTrip = hostRoundTrip } = {}) {
  let element = null;
  const waiting = new Set();
  const keyArrived = () => {
    for (const wake of waiting) wake();
  };
  const shapeText = (event) => {
    if (!shape || !element || event?.isComposing) return;
    const typed = element.value;
    const shaped = shape(typed);
    if (shaped === typed) return;
    const { selectionStart: start, selectionEnd: end } = element;
    element.value = shaped;
    if (typeof start === 'number' && typeof end === 'number' && element.setSelectionRange) {
      element.setSelectionRange(shape(typed.slice(0, start)).length, shape(typed.slice(0, end)).length);
    }
  };
  // The field's text while it is not on screen, and what a new field shows.
  let text = initial;
  const field = {
    // The input's ref: a field that goes keeps its text for the next one.
    ref(next) {
      if (element) {
        if (!next) text = element.value;
        for (const type of KEY_EVENTS) element.removeEventListener(type, keyArrived);
        for (const type of SHAPE_EVENTS) element.removeEventListener(type, shapeText);
      }
      element = next ?? null;
      if (!element) return;
      if (element.value !== text) element.value = text;
      for (const type of KEY_EVENTS) element.addEventListener(type, keyArrived);
      if (shape) for (const type of SHAPE_EVENTS) element.addEventListener(type, shapeText);
    },
    // The control's onMouseDown: the focus stays in a field being typed in.
    keepFocus(event) {
      if (element && element.ownerDocument?.activeElement === element) event.preventDefault();
    },
    // The field's text once its keys have stopped coming.
    settled() {
      return new Promise((resolve) => {
        let timer = null;
        let heard = false;
        const wake = () => {
          heard = true;
          timers.clearTimeout(timer);
          timer = timers.setTimeout(check, QUIET_MS);
        };
        const check = async () => {
          heard = false;
          try {
            await roundTrip();
          } catch {
            // A refused or failed call still came back through the host.
          }
          // A key that came meanwhile has armed the quiet time again.
          if (heard) return;
          waiting.delete(wake);
          resolve(field.read());
        };
        waiting.add(wake);
        wake();
      });
    },
    read() {
      if (element) text = element.value;
      return text;
    },
    put(next) {
      text = String(next ?? '');
      if (element && element.value !== text) element.value = text;
    },
    // After `sent` was used, empties the field unless more was typed since.
    clearAfter(sent) {
      if (field.read() === sent) field.put('');
    },
  };
  return field;
}

const KEY_EVENTS = ['keydown', 'keyup', 'input'];
const SHAPE_EVENTS = ['input', 'compositionend'];

// One such field for a component's life; `options` as for createTypedField.
export function useTypedField(initial = '', options = {}) {
  const field = useRef(null);
  if (field.current === null) field.current = createTypedField(initial, globalThis, options);
  return field.current;
}
