import { invoke } from './bridge.js';

// Ordering of the page's requests: per view, only the answer of the last
// request started is applied; page-wide, settings writes run one at a time,
// each on a fresh read.

// A tracker for one view. run(request, onAnswer, onFailure) starts
// `request()` and calls back only if no later run started meanwhile and the
// tracker was not dropped (the view went away). Answers the request's promise.
export function createLatestRequest() {
  let generation = 0;
  return {
    run(request, onAnswer, onFailure) {
      const mine = ++generation;
      let pending;
      try {
        pending = Promise.resolve(request());
      } catch (failure) {
        pending = Promise.reject(failure);
      }
      pending.then(
        (value) => {
          if (mine === generation && onAnswer) onAnswer(value);
        },
        (failure) => {
          if (mine === generation && onFailure) onFailure(failure);
        },
      );
      return pending;
    },
    isCurrent(mine) {
      return mine === generation;
    },
    drop() {
      generation += 1;
    },
  };
}

// The host fills keys left out of a saved record with their defaults, so
// every write sends back the whole record. Writes are chained: each reads
// the settings just before saving, so a key saved by an earlier write in
// flight is never overwritten with its old value.
export function createSettingsQueue(invoke) {
  let tail = Promise.resolve();
  return function updateSettings(change) {
    const write = tail.then(async () => {
      const current = await invoke('get_host_settings', {});
      const settings = change({ ...current });
      await invoke('save_host_settings', { settings });
      return settings;
    });
    tail = write.catch(() => {});
    return write;
  };
}

// The page's one queue of settings writes.
export const updateHostSettings = createSettingsQueue((command, args) => invoke(command, args));
