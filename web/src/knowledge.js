// Shared rules of the knowledge bases view: link texts, the file type rule
// and the wait for a background job.

export const defaultExtensions = Object.freeze(['txt', 'md', 'pdf', 'docx', 'png', 'jpg', 'jpeg']);

const KIND_LABELS = Object.freeze({ file: 'Fichiers', folder: 'Dossier', repo: 'Dépôt Git', drive: 'Disque' });

export function linkKindLabel(kind) {
  return KIND_LABELS[kind] ?? kind;
}

// `running`: the message of a sync the host reports running for the link
// (undefined when none), which wins over the stored status.
export function linkStatusText(link, running) {
  if (link.enabled === false) return 'En pause';
  if (running !== undefined) return 'Indexation…';
  switch (link.lastSyncStatus) {
    case 'syncing':
      return 'Indexation…';
    case 'ready':
      return link.lastSyncAt ? 'Indexé' : 'Prêt';
    case 'error':
      return 'Erreur';
    default:
      return 'En attente';
  }
}

export const LAST_EXTENSION_TEXT = 'Au moins une extension doit rester active.';

// The list to send after a click on `extension`: {extensions} or {error}.
// Entries this page does not offer (set by another client) stay untouched.
export function toggleExtension(allowed, extension) {
  const current = [...(allowed ?? [])];
  const at = current.indexOf(extension);
  if (at < 0) return { extensions: [...current, extension] };
  if (current.length <= 1) return { error: LAST_EXTENSION_TEXT };
  current.splice(at, 1);
  return { extensions: current };
}

export const JOB_TIMEOUT_MS = 600_000;
export const JOB_TIMEOUT_TEXT = "Délai d'indexation dépassé";
export const JOB_CANCELLED_TEXT = 'Indexation annulée';
// The host's event when it dropped events the page had not read (bridge.js's RESYNC_EVENT).
const RESYNC_EVENT = 'host-resync';

// The text of a sync that ended in error without saying why.
export const SYNC_FAILED_TEXT = "Échec de l'indexation";

// Starts a job and waits for its end. Both job events are subscribed before
// `start` runs (it answers the job id), and events are kept by job id until
// that id is known: a job that ends before its command answers is still
// seen. The limit counts from the last sign of life of that job, so a long
// sync that keeps reporting never times out. Resolves on "background-job-done";
// rejects with a text on an error or cancelled update, on the limit, or with
// the failure of `start` or of a subscription. `options.onUpdate(job)` hears
// every update of that job while the wait lasts (its message, for the user).
// After the host dropped unread events, the job's state is read from the
// host's list, since its end may have been among them: the list holds the
// running jobs and the latest ended ones with their outcome. A job in
// neither has ended too, out of the record by now: `options.whenGone()`
// reads its outcome from what it changed (resolves for a success, rejects
// with the failure); without one the wait ends as a success.
export function waitForJob(bridge, start, options = {}) {
  const timeoutMs = options.timeoutMs ?? JOB_TIMEOUT_MS;
  const onUpdate = options.onUpdate;
  const whenGone = options.whenGone;
  const setTimer = options.setTimeout ?? globalThis.setTimeout;
  const clearTimer = options.clearTimeout ?? globalThis.clearTimeout;

  return new Promise((resolve, reject) => {
    const early = new Map();
    const unsubscribes = [];
    let jobId;
    let known = false;
    let ended = false;
    let timer = null;

    const finish = (failure) => {
      if (ended) return;
      ended = true;
      if (timer !== null) clearTimer(timer);
      for (const stop of unsubscribes) Promise.resolve(stop()).catch(() => {});
      if (failure === undefined) resolve();
      else reject(failure);
    };

    const arm = () => {
      if (ended) return;
      if (timer !== null) clearTimer(timer);
      timer = setTimer(() => finish(JOB_TIMEOUT_TEXT), timeoutMs);
    };

    const apply = (kind, job) => {
      if (ended) return;
      if (kind === 'done') {
        finish();
        return;
      }
      if (onUpdate) {
        try {
          onUpdate(job);
        } catch {
          // A listener's fault is not the job's.
        }
      }
      if (job.status === 'error') finish(typeof job.message === 'string' ? job.message : String(job.message ?? ''));
      else if (job.status === 'cancelled') finish(JOB_CANCELLED_TEXT);
      else arm();
    };

    const onEvent = (kind) => (event) => {
      const job = event?.payload;
      if (ended || !job || typeof job !== 'object') return;
      if (known) {
        if (job.id === jobId) apply(kind, job);
        return;
      }
      if (!early.has(job.id)) early.set(job.id, []);
      early.get(job.id).push([kind, job]);
    };

    const subscribe = (name, handler) =>
      bridge.listen(name, handler).then((stop) => {
        if (ended) Promise.resolve(stop()).catch(() => {});
        else unsubscribes.push(stop);
      });

    const gone = () => {
      Promise.resolve()
        .then(() => (whenGone ? whenGone() : undefined))
        .then(
          () => finish(),
          (failure) => finish(failure),
        );
    };

    // Dropped events before the id is known: read once it is.
    let rereadOwed = false;
    const reread = () => {
      if (ended) return;
      if (!known) {
        rereadOwed = true;
        return;
      }
      Promise.resolve(bridge.invoke('list_background_jobs', {})).then(
        (jobs) => {
          if (ended || !Array.isArray(jobs)) return;
          const job = jobs.find((j) => j && j.id === jobId);
          if (!job) {
            gone();
            return;
          }
          apply('update', job);
          if (job.status === 'done') apply('done', job);
        },
        () => {},
      );
    };

    Promise.all([
      subscribe('background-job-done', onEvent('done')),
      subscribe('background-job-update', onEvent('update')),
      subscribe(RESYNC_EVENT, reread),
    ])
      .then(() => {
        if (ended) return undefined;
        arm();
        return start();
      })
      .then((id) => {
        if (ended) return;
        jobId = id;
        known = true;
        const seen = early.get(id) ?? [];
        early.clear();
        for (const [kind, job] of seen) apply(kind, job);
        if (rereadOwed) reread();
      })
      .catch((failure) => finish(failure));
  });
}

// For a sync job of `link` that left the host's list and record: its outcome
// as the link's stored status tells it. An error rejects with the link's
// error text; anything else, or a list that cannot be read, is a success
// (the view's reload then shows the link as it stands).
export function linkSyncOutcome(invoke, link) {
  return async () => {
    let links;
    try {
      links = await invoke('list_context_links', { kbId: link.knowledgeBaseId });
    } catch {
      return;
    }
    const now = Array.isArray(links) ? links.find((l) => l && l.id === link.id) : undefined;
    if (now?.lastSyncStatus !== 'error') return;
    throw typeof now.lastSyncError === 'string' && now.lastSyncError !== '' ? now.lastSyncError : SYNC_FAILED_TEXT;
  };
}
