import { auditActionLabel, auditDetailLine, formatAuditDate } from '../../audit.js';

export default function AuditEntry({ entry }) {
  const detail = auditDetailLine(entry.details);
  const target = typeof entry.targetType === 'string' && entry.targetType !== '' ? entry.targetType : null;
  return (
    <li className="audit-list__item">
      <span className="audit-list__action">{String(auditActionLabel(entry.action))}</span>
      <span className="audit-list__time">{formatAuditDate(entry.createdAt)}</span>
      {target !== null && <span className="muted audit-list__target">{target}</span>}
      {detail !== null && detail !== '' && <span className="audit-list__detail">{detail}</span>}
    </li>
  );
}
