import { useEffect, useRef, useState } from 'react';
import { formatElapsed, formatSize } from './format.js';
import { failedStatus, phaseLabel, progressView, statusLine } from './preparation.js';

// Whole seconds from `startedAt` to `endedAt`, or to now while the run goes on.
function useElapsed(startedAt, endedAt) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (endedAt != null) return undefined;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [startedAt, endedAt]);
  const until = endedAt ?? now;
  return Math.max(0, Math.floor((until - startedAt) / 1000));
}

function Stat({ label, bytes }) {
  return (
    <div className="progress-stat">
      <div className="progress-stat-label">{label}</div>
      <div className="progress-stat-value">{formatSize(bytes)}</div>
    </div>
  );
}

// `run` is {startedAt, endedAt}: the clock counts from the run's start and
// stops when the run ends without success; the bar then stops too and the
// status names the step that failed.
export default function PreparationPanel({ progress, ollamaStatus, activityLog, run, headingRef }) {
  const [shownAt] = useState(() => Date.now());
  const failed = run?.endedAt != null;
  const elapsed = useElapsed(run?.startedAt ?? shownAt, run?.endedAt ?? null);
  const view = progressView(progress, failed);
  const anchor = useRef(null);

  useEffect(() => {
    if (activityLog.length > 0) anchor.current?.scrollIntoView?.({ behavior: 'smooth', block: 'nearest' });
  }, [activityLog]);

  let barClass = view.indeterminate ? 'progress-bar progress-bar--indeterminate' : 'progress-bar';
  if (failed) barClass += ' progress-bar--failed';
  return (
    <div>
      <h1 ref={headingRef} tabIndex={-1}>
        Préparation de l'IA
      </h1>
      {progress && <p className="progress-phase">{phaseLabel(progress.phase)}</p>}
      {failed ? (
        <p className="progress-status progress-status--failed">{failedStatus(progress)}</p>
      ) : (
        typeof progress?.message === 'string' &&
        progress.message !== '' && <p className="progress-status">{progress.message}</p>
      )}
      {view.bytes && (
        <div className="progress-stats">
          <Stat label="Téléchargé" bytes={view.bytes.downloaded} />
          <Stat label="Total" bytes={view.bytes.total} />
          <Stat label="Reste" bytes={view.bytes.left} />
        </div>
      )}
      {view.model && (
        <p className="muted" style={{ fontSize: 13 }}>
          {'Modèle : '}
          <code className="inline-code">{view.model.name}</code>
          {view.model.suffix}
        </p>
      )}
      {ollamaStatus && <p className="muted" style={{ fontSize: 14 }}>{statusLine(ollamaStatus)}</p>}
      <div className="progress">
        <div className={barClass} style={{ width: view.barWidth }} />
      </div>
      <div className="progress-footer">
        {view.percentLabel !== null && <span className="progress-percent">{view.percentLabel}</span>}
        <span className="progress-elapsed">{`Temps écoulé : ${formatElapsed(elapsed)}`}</span>
      </div>
      {activityLog.length > 0 && (
        <div className="activity-log" role="log" aria-live="polite">
          <div className="activity-log-title">Activité</div>
          <div className="activity-log-body">
            {activityLog.map((line, i) => (
              <div className="activity-log-line" key={i}>
                {line}
              </div>
            ))}
            <span ref={anchor} />
          </div>
        </div>
      )}
    </div>
  );
}
