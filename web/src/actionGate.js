// Controls that start work on the host: each is busy from its activation
// until the view has applied the answer (its lists asked again and shown),
// and the repeats of one gesture start nothing. A fast host can answer the
// first click of a double click before the second arrives, so being busy is
// not enough: the second click of a double click (the browser counts it in
// `detail`) and the clicks a held key makes are recognised as well.

// Whether a held key is repeating, page-wide: the browser's click from a
// repeated Enter has no repeat mark of its own (detail 0), the keydown before
// it has, or comes while the same key is still down (not every engine marks
// its repeats).
const keys = { held: false, watched: false, down: new Set() };

export function keyDown(state, event) {
  const name = event?.code || event?.key || '';
  state.held = event?.repeat === true || state.down.has(name);
  state.down.add(name);
}

export function keyUp(state, event) {
  state.down.delete(event?.code || event?.key || '');
  state.held = false;
}

function watchKeys(target) {
  if (keys.watched || !target?.addEventListener) return;
  keys.watched = true;
  target.addEventListener('keydown', (event) => keyDown(keys, event), true);
  target.addEventListener('keyup', (event) => keyUp(keys, event), true);
  target.addEventListener(
    'blur',
    () => {
      keys.down.clear();
      keys.held = false;
    },
    true,
  );
}

// True for an activation that repeats the one before it within a gesture: the
// second (third…) click of a multiple click, a repeated keydown, or a click
// made by a held key. `held` is the page's key state (tests pass their own).
export function isRepeatActivation(event, held = keys.held) {
  if (event == null || typeof event !== 'object') return false;
  if (typeof event.detail === 'number' && event.detail > 1) return true;
  if (event.repeat === true) return true;
  return event.detail === 0 && held === true;
}

// The busy controls of one view, by key. run(key, event, work) starts
// `work()` unless `key` is busy or `event` repeats an activation; the key
// stays busy until the promise `work` gives has settled (a plain value ends
// it at once). `changed()` is called whenever a key becomes busy or free.
// Answers work's promise, or null when nothing was started. work's failure
// is the view's to show: the promise answered here never rejects.
export function createActionGate(changed = () => {}, held = () => keys.held) {
  const busy = new Set();
  return {
    isBusy: (key) => busy.has(key),
    anyBusy: () => busy.size > 0,
    run(key, event, work) {
      if (busy.has(key) || isRepeatActivation(event, held())) return null;
      busy.add(key);
      changed();
      let pending;
      try {
        pending = Promise.resolve(work());
      } catch (failure) {
        pending = Promise.reject(failure);
      }
      return pending
        .catch(() => {})
        .finally(() => {
          busy.delete(key);
          changed();
        });
    },
  };
}

if (typeof window !== 'undefined') watchKeys(window);
