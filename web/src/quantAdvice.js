// The host's quantization advice for the model a view points at: asked once
// the target has been stable for 200 ms; an answer for an older target is
// dropped. Plain state machine; the React hook wraps it.

export const ADVICE_DELAY_MS = 200;

// onChange({advice, loading}) after every change of either. setTarget() on
// each change of the target; dispose() when the view goes away.
export function createAdviceLookup({ invoke, onChange, delayMs = ADVICE_DELAY_MS, timers = globalThis }) {
  let advice = null;
  let loading = false;
  let generation = 0;
  let timer = null;
  let disposed = false;

  const publish = () => {
    if (!disposed) onChange({ advice, loading });
  };
  const cancel = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  };

  return {
    setTarget(target) {
      if (disposed) return;
      const mine = ++generation;
      cancel();
      const model = typeof target === 'string' ? target.trim() : '';
      if (!model) {
        advice = null;
        loading = false;
        publish();
        return;
      }
      loading = true;
      publish();
      timer = timers.setTimeout(() => {
        timer = null;
        Promise.resolve()
          .then(() => invoke('get_quantization_advice', { model }))
          .then(
            (answer) => {
              if (mine !== generation) return;
              advice = answer ?? null;
              loading = false;
              publish();
            },
            () => {
              if (mine !== generation) return;
              advice = null;
              loading = false;
              publish();
            },
          );
      }, delayMs);
    },
    dispose() {
      disposed = true;
      cancel();
    },
  };
}
