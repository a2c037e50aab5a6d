import { useEffect, useRef, useState } from 'react';
import { invoke } from './bridge.js';
import { createAdviceLookup } from './quantAdvice.js';

// {advice, loading} for the current target (a model name or none).
export function useQuantizationAdvice(target) {
  const [state, setState] = useState({ advice: null, loading: false });
  const lookup = useRef(null);
  useEffect(() => {
    const made = createAdviceLookup({ invoke, onChange: setState });
    lookup.current = made;
    return () => {
      made.dispose();
      if (lookup.current === made) lookup.current = null;
    };
  }, []);
  useEffect(() => {
    lookup.current?.setTarget(target);
  }, [target]);
  return state;
}

export function QuantizationAdviceNote({ advice, loading }) {
  if (loading) return <p className="quant-advice quant-advice--loading muted">Analyse RAM / disque…</p>;
  if (!advice) return null;
  return (
    <div className={`quant-advice quant-advice--${advice.quantization}`} role="status" aria-live="polite">
      <strong className="quant-advice__tag">{advice.ollamaTag}</strong>
      <span className="quant-advice__message">{advice.message}</span>
      <span className="quant-advice__reason muted">{advice.reason}</span>
    </div>
  );
}
