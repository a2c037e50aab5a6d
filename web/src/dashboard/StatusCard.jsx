import { hasText, statusPillClass } from './dashboardModel.js';

export default function StatusCard({ label, ok, warn, detail }) {
  return (
    <div className={statusPillClass(ok, warn)}>
      <span className="status-pill__dot" aria-hidden="true" />
      <span className="status-pill__label">{label}</span>
      {hasText(detail) && <span className="status-pill__detail">{detail}</span>}
    </div>
  );
}
