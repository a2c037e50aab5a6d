import { useRef } from 'react';

// A text field the page never redraws while it is typed in: the field holds
// its own value, so a key costs the view no render and keys never queue up
// behind the view's work, and a create or save reads the field itself when
// it is activated, never a state one render behind the last key. The page
// writes into the field only when it means to replace the text (a reload, a
// reset), through put().
export function createTypedField(initial = '') {
  let element = null;
  // The field's text while it is not on screen, and what a new field shows.
  let text = initial;
  const field = {
    // The input's ref: a field that goes keeps its text for the next one.
    ref(next) {
      if (element && !next) text = element.value;
      element = next ?? null;
      if (element && element.value !== text) element.value = text;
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

// One such field for a component's life.
export function useTypedField(initial = '') {
  const field = useRef(null);
  if (field.current === null) field.current = createTypedField(initial);
  return field.current;
}
