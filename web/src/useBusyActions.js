import { useEffect, useRef, useState } from 'react';
import { createActionGate } from './actionGate.js';

// A view's busy controls (see actionGate.js): `run(key, event, work)` from an
// event handler, `busy(key)` for the control's disabled state. Nothing is
// redrawn once the view is gone.
export function useBusyActions() {
  const [, redraw] = useState(0);
  const alive = useRef(true);
  const gate = useRef(null);
  if (gate.current === null) {
    gate.current = createActionGate(() => {
      if (alive.current) redraw((n) => n + 1);
    });
  }
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const g = gate.current;
  return { run: g.run, busy: g.isBusy, anyBusy: g.anyBusy };
}
