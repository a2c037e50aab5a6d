import { formatLatency, metricsLine } from './dashboardModel.js';

function Metric({ value, label }) {
  return (
    <div className="metric-card">
      <span className="metric-card__value">{value}</span>
      <span className="metric-card__label">{label}</span>
    </div>
  );
}

export default function LastRequestPanel({ metrics }) {
  return (
    <section className="panel" aria-label="Dernière requête">
      <h2>Dernière requête</h2>
      <div className="metrics-grid">
        <Metric value={String(metrics.tokensPerSecond)} label="tokens/s" />
        <Metric value={formatLatency(metrics.latencyMs)} label="latence" />
        <Metric value={`${String(metrics.ramUsedGb)} Go`} label="RAM utilisée" />
      </div>
      <p className="muted panel__meta">{metricsLine(metrics)}</p>
    </section>
  );
}
