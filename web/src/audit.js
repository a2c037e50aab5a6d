// Texts of the audit journal's entries.

const ACTION_LABELS = Object.freeze({
  index: 'Indexation',
  index_error: "Erreur d'indexation",
  delete: 'Suppression',
  agent_access: 'Accès agent',
});

export const auditFilters = Object.freeze([
  { value: null, label: 'Toutes' },
  { value: 'index', label: 'Indexation' },
  { value: 'index_error', label: 'Erreurs' },
  { value: 'delete', label: 'Suppressions' },
  { value: 'agent_access', label: 'Accès agent' },
]);

export function auditActionLabel(action) {
  return ACTION_LABELS[action] ?? action;
}

// The one line an entry's details give, or null for none.
export function auditDetailLine(details) {
  if (details == null || details === '') return null;
  let parsed;
  try {
    parsed = JSON.parse(details);
  } catch {
    return String(details).slice(0, 80);
  }
  if (parsed === null || typeof parsed !== 'object') return null;
  // An error entry says why beside the file it names.
  if (typeof parsed.filename === 'string')
    return typeof parsed.error === 'string' && parsed.error !== '' ? `${parsed.filename} — ${parsed.error}` : parsed.filename;
  if (typeof parsed.relativePath === 'string') return parsed.relativePath;
  if (Array.isArray(parsed.contextIds)) return `${parsed.contextIds.length} base(s) de contexte`;
  if (typeof parsed.path === 'string') return parsed.path;
  return null;
}

// Day, short month, hour and minute in French local time; an unreadable
// timestamp as stored.
export function formatAuditDate(createdAt) {
  const at = Date.parse(createdAt);
  if (Number.isNaN(at)) return String(createdAt);
  return new Date(at).toLocaleString('fr-FR', {
    day: '2-digit',
    month: 'short',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  });
}
