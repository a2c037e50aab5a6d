// Plain rules of the knowledge bases view: its built-in tables, the texts it
// composes and the dialog options it asks for.

export const DEFAULT_BASE_NAME = 'Ma base IA';
export const PATH_LIMIT = 48;

export const SOURCE_KINDS = Object.freeze([
  { kind: 'file', title: 'Fichiers', hint: 'Un ou plusieurs fichiers sur votre PC', icon: '\u{1F4C4}' },
  { kind: 'folder', title: 'Dossier', hint: 'Un dossier et ses sous-dossiers', icon: '\u{1F4C1}' },
  { kind: 'repo', title: 'Dépôt Git', hint: 'Code source avec index des symboles', icon: '\u{1F500}' },
  { kind: 'drive', title: 'Disque entier', hint: 'Point de montage ou support amovible — documents, code, PDF, texte', icon: '\u{1F4BE}' },
]);

const ZIP_FILTERS = [{ name: 'ZIP', extensions: ['zip'] }];

export const EXPORT_DIALOG = Object.freeze({ title: 'Exporter la base', defaultPath: 'base-contexte.zip', filters: ZIP_FILTERS });
export const IMPORT_DIALOG = Object.freeze({ title: 'Importer une base', filters: ZIP_FILTERS, multiple: false });
export const FILES_DIALOG = Object.freeze({ title: 'Choisir des fichiers', multiple: true });
export const FOLDER_DIALOG = Object.freeze({ title: 'Choisir un dossier', directory: true, multiple: false });
export const REPO_DIALOG = Object.freeze({ title: 'Choisir un dépôt Git', directory: true, multiple: false });

export const DELETE_BASE_QUESTION = 'Supprimer cette base et tous ses documents indexés ?';
export const UNLINK_QUESTION = 'Supprimer ce lien ? Les fichiers sur le disque ne seront pas touchés.';

export function driveQuestion(path) {
  return (
    `Indexer le contenu de « ${path} » ?\n\n` +
    'Documents, code, PDF, images et fichiers texte (.log, .csv, .json…) seront indexés. ' +
    'Les dossiers système (Windows, Program Files…) et les binaires sont ignorés. Limite : 500 fichiers par scan.'
  );
}

export function newBaseName(typed) {
  const name = String(typed ?? '').trim();
  return name || DEFAULT_BASE_NAME;
}

// The files picker's answer as a list of paths, or null for nothing to do.
export function pickedPaths(answer) {
  if (typeof answer === 'string') return [answer];
  if (Array.isArray(answer)) {
    const paths = answer.filter((p) => typeof p === 'string');
    return paths.length > 0 ? paths : null;
  }
  return null;
}

// One path text, or null (cancelled, or anything else).
export function pickedPath(answer) {
  return typeof answer === 'string' ? answer : null;
}

export function baseMeta(base) {
  return `${String(base.docCount ?? 0)} doc(s) · ${String(base.status ?? '')}`;
}

const hasText = (value) => typeof value === 'string' && value !== '';
const allTypes = (link) => Array.isArray(link.allowedExtensions) && link.allowedExtensions.includes('*');

// "Indexé · 12 doc(s) · 340 symbole(s)" for `statusText` "Indexé".
export function linkMeta(link, statusText) {
  let text = `${statusText} · ${String(link.docCount ?? 0)} doc(s)`;
  const symbols = typeof link.symbolCount === 'number' ? link.symbolCount : 0;
  if (link.linkType === 'repo' && symbols > 0) text += ` · ${String(symbols)} symbole(s)`;
  if (allTypes(link)) text += ' · tous types de fichiers';
  return text;
}

// The file type boxes show for links other than repositories that keep a list.
export function showsTypeBoxes(link) {
  return link.linkType !== 'repo' && !allTypes(link);
}

export function syncErrorOf(link) {
  if (!hasText(link.lastSyncError)) return null;
  return { text: link.lastSyncError, className: link.lastSyncStatus === 'error' ? 'error-line' : 'muted' };
}

// The parts of a document's line: {head, path, error}; `path` and `error`
// are already led by " — ".
export function documentLine(doc, shorten) {
  const marker = doc.sourceType === 'linked' ? '\u{1F517} ' : '\u{1F4E4} ';
  let head = `${marker}${doc.filename} — ${doc.status}`;
  if (typeof doc.chunkCount === 'number' && doc.chunkCount > 0) head += ` (${String(doc.chunkCount)} extraits)`;
  return {
    head,
    path: hasText(doc.externalPath) ? ` — ${shorten(doc.externalPath, PATH_LIMIT)}` : null,
    error: hasText(doc.errorMessage) ? ` — ${doc.errorMessage}` : null,
  };
}

// What one job event changes in the view. A running (or queued) sync of a
// link: {running: link id or null, message, askLinks}; askLinks is true for a
// link the view does not show and has not asked for yet (`shownIds`,
// `askedIds`: sets of link ids), such as the link a first link command has
// just stored, so that its row comes and shows the sync's count. Any other
// status: {ended: link id or null}, after which the lists are asked again.
// null for what is no job. The link is the one the job syncs now
// ("syncLinkId", as a sync of every link tells it), else the job's own.
export function jobEventEffect(job, shownIds = new Set(), askedIds = new Set()) {
  if (job === null || typeof job !== 'object') return null;
  const linkId = syncedLinkOf(job);
  if (job.status === 'running' || job.status === 'queued') {
    const askLinks = linkId !== null && !shownIds.has(linkId) && !askedIds.has(linkId);
    return { running: linkId, message: typeof job.message === 'string' ? job.message : '', askLinks };
  }
  return { ended: linkId };
}

const syncedLinkOf = (job) => {
  if (hasText(job.syncLinkId)) return job.syncLinkId;
  return hasText(job.linkId) ? job.linkId : null;
};

// The running syncs of the links after one job event, as {[linkId]: {job,
// message}}. A job syncs one link at a time: its count under a link ends its
// count under any other, and its end ends them all, whatever link it names.
// `moved`: the links whose count ended while their job went on, whose stored
// status is to be read again.
export function runningAfterJob(running, job) {
  const effect = jobEventEffect(job);
  if (effect === null) return { running, moved: [] };
  const jobId = job.id;
  const next = {};
  const moved = [];
  for (const [linkId, run] of Object.entries(running)) {
    const sameJob = jobId !== undefined && run.job === jobId;
    if ('ended' in effect ? sameJob || linkId === effect.ended : sameJob && linkId !== effect.running) {
      if (!('ended' in effect)) moved.push(linkId);
      continue;
    }
    next[linkId] = run;
  }
  if ('running' in effect && effect.running !== null) next[effect.running] = { job: jobId, message: effect.message };
  return { running: next, moved };
}

// The count to show beside the source cards while a link is being made: that
// of a sync running for a link that was not there when the linking began
// (`knownIds`), the new link's. null for any other event.
export function newLinkMessage(job, knownIds) {
  const effect = jobEventEffect(job);
  if (effect === null || !('running' in effect) || effect.running === null) return null;
  if (knownIds.has(effect.running) || effect.message === '') return null;
  return effect.message;
}

// What of a host status can change the view's lists: the count of jobs
// under way and the watched folders' note. null when it is no status.
export function linkStatusKey(status) {
  if (status === null || typeof status !== 'object') return null;
  return JSON.stringify([status.backgroundJobs ?? null, status.watcherNote ?? null]);
}

// The files the links' last syncs refused a document (the base's limit), one
// line each after the documents: the file and why. Malformed entries are left out.
export function refusedLines(links) {
  const out = [];
  for (const link of Array.isArray(links) ? links : []) {
    if (!Array.isArray(link?.refusedFiles)) continue;
    for (const file of link.refusedFiles) {
      if (!hasText(file?.relativePath)) continue;
      out.push({
        key: `${String(link.id)}\u0000${file.relativePath}`,
        head: `\u{1F517} ${file.relativePath}`,
        error: hasText(file.error) ? ` — ${file.error}` : null,
      });
    }
  }
  return out;
}

// The instruction the editor shows after a bases answer: an unsaved edit of
// the base still selected is kept.
export function instructionAfterReload({ bases, selected, shownFor, edited, current }) {
  if (edited && shownFor === selected) return { text: current, edited: true };
  const base = (bases ?? []).find((b) => b.id === selected);
  const text = typeof base?.systemInstruction === 'string' ? base.systemInstruction : '';
  return { text, edited: false };
}
