import { useCallback, useEffect, useMemo, useState } from 'react';
import { auditFilters } from '../audit.js';
import { invoke } from '../bridge.js';
import { createLatestRequest } from '../requests.js';
import { failureText } from '../review.js';
import AuditEntry from './audit/AuditEntry.jsx';

const AUDIT_LIMIT = 100;

export default function AuditView() {
  const [entries, setEntries] = useState([]);
  const [filter, setFilter] = useState(null);
  // On from the start: the first load begins at once, and no empty text
  // shows before its answer.
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState(null);

  const loads = useMemo(() => createLatestRequest(), []);
  useEffect(() => () => loads.drop(), [loads]);

  // The last load started fills the list, and the loading flag ends with it.
  const load = useCallback(
    (actionFilter) => {
      setLoading(true);
      setError(null);
      loads
        .run(
          () => invoke('list_audit_log', { limit: AUDIT_LIMIT, actionFilter }),
          (list) => {
            setEntries(Array.isArray(list) ? list : []);
            setLoading(false);
          },
          (failure) => {
            setError(failureText(failure));
            setLoading(false);
          },
        )
        .catch(() => {});
    },
    [loads],
  );

  useEffect(() => {
    load(filter);
  }, [filter, load]);

  return (
    <section className="panel" aria-label="Journal d'audit local">
      <div className="panel__head">
        <h2>Journal d'audit local</h2>
        <button type="button" className="btn-ghost" disabled={loading} onClick={() => load(filter)}>
          {loading ? '…' : 'Actualiser'}
        </button>
      </div>
      <p className="muted">
        Historique des indexations, suppressions et accès agent au contexte — stocké uniquement sur ce PC.
      </p>
      <div className="model-filters" role="group" aria-label="Filtrer par action">
        {auditFilters.map((choice) => {
          const chosen = choice.value === filter;
          return (
            <button
              key={choice.label}
              type="button"
              className={chosen ? 'chip-filter chip-filter--active' : 'chip-filter'}
              aria-pressed={chosen}
              onClick={() => {
                if (!chosen) setFilter(choice.value);
              }}
            >
              {choice.label}
            </button>
          );
        })}
      </div>
      {entries.length === 0 && !loading ? (
        <p className="panel__empty">Aucune entrée pour le moment.</p>
      ) : (
        <ul className="audit-list">
          {entries.map((entry, i) => (
            <AuditEntry key={entry.id ?? i} entry={entry} />
          ))}
        </ul>
      )}
      {error !== null && (
        <p className="error-line" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
