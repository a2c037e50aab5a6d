import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shortenPath } from '../src/bridge.js';
import {
  SOURCE_KINDS,
  baseMeta,
  documentLine,
  driveQuestion,
  instructionAfterReload,
  jobEventEffect,
  linkMeta,
  linkStatusKey,
  newBaseName,
  newLinkMessage,
  pickedPath,
  pickedPaths,
  refusedLines,
  runningAfterJob,
  showsTypeBoxes,
  syncErrorOf,
} from '../src/views/knowledge/knowledgeModel.js';

test('source cards and base names', () => {
  assert.deepEqual(SOURCE_KINDS.map((k) => [k.kind, k.title, k.icon.codePointAt(0).toString(16)]), [
    ['file', 'Fichiers', '1f4c4'],
    ['folder', 'Dossier', '1f4c1'],
    ['repo', 'Dépôt Git', '1f500'],
    ['drive', 'Disque entier', '1f4be'],
  ]);
  assert.deepEqual(['  Projet X ', '   ', ''].map(newBaseName), ['Projet X', 'Ma base IA', 'Ma base IA']);
  assert.equal(baseMeta({ docCount: 3, status: 'ready' }), '3 doc(s) · ready');
});

test('picker answers', () => {
  assert.deepEqual(pickedPaths('/srv/a.md'), ['/srv/a.md']);
  assert.deepEqual(pickedPaths(['/srv/a.md', '/srv/b.pdf']), ['/srv/a.md', '/srv/b.pdf']);
  assert.equal(pickedPaths(null), null);
  assert.equal(pickedPaths([]), null);
  assert.equal(pickedPath('/srv/x'), '/srv/x');
  assert.equal(pickedPath(['/srv/x']), null);
  assert.equal(pickedPath(null), null);
});

test('link lines', () => {
  const link = (fields) => ({ linkType: 'folder', docCount: 12, symbolCount: 0, allowedExtensions: ['txt'], ...fields });
  const cases = [
    [link({}), 'Indexé · 12 doc(s)', true],
    [link({ linkType: 'repo', symbolCount: 340 }), 'Indexé · 12 doc(s) · 340 symbole(s)', false],
    [link({ linkType: 'repo', symbolCount: undefined }), 'Indexé · 12 doc(s)', false],
    [link({ linkType: 'folder', symbolCount: 5 }), 'Indexé · 12 doc(s)', true],
    [link({ linkType: 'drive', allowedExtensions: ['*'] }), 'Indexé · 12 doc(s) · tous types de fichiers', false],
  ];
  for (const [l, meta, boxes] of cases) {
    assert.equal(linkMeta(l, 'Indexé'), meta);
    assert.equal(showsTypeBoxes(l), boxes, JSON.stringify(l));
  }
  assert.deepEqual(syncErrorOf({ lastSyncError: 'Chemin introuvable : /x', lastSyncStatus: 'error' }), { text: 'Chemin introuvable : /x', className: 'error-line' });
  assert.deepEqual(syncErrorOf({ lastSyncError: '2 fichiers ignorés', lastSyncStatus: 'ready' }), { text: '2 fichiers ignorés', className: 'muted' });
  assert.equal(syncErrorOf({ lastSyncError: '', lastSyncStatus: 'error' }), null);
});

test('document lines', () => {
  const long = `/home/alice/${'d'.repeat(40)}/notes.md`;
  assert.deepEqual(documentLine({ sourceType: 'upload', filename: 'a.pdf', status: 'ready', chunkCount: 0 }, shortenPath), {
    head: '\u{1F4E4} a.pdf — ready',
    path: null,
    error: null,
  });
  assert.deepEqual(
    documentLine({ sourceType: 'linked', filename: 'notes.md', status: 'error', chunkCount: 4, externalPath: long, errorMessage: 'PDF illisible' }, shortenPath),
    { head: '\u{1F517} notes.md — error (4 extraits)', path: ` — …${long.slice(-47)}`, error: ' — PDF illisible' },
  );
});

test('a host status changes the lists only through its jobs count and watched folders note', () => {
  const base = { backgroundJobs: 0, watcherNote: null, lastHeartbeatAt: '2026-01-01T00:00:00Z', diskFreeGb: 10 };
  assert.equal(linkStatusKey(null), null);
  assert.equal(linkStatusKey('x'), null);
  const cases = [
    [{ ...base, lastHeartbeatAt: '2026-01-01T00:00:15Z', diskFreeGb: 9, relayConnected: true }, false],
    [{ ...base, backgroundJobs: 1 }, true],
    [{ ...base, watcherNote: 'Surveillance limitée' }, true],
  ];
  for (const [next, changes] of cases) assert.equal(linkStatusKey(next) !== linkStatusKey(base), changes, JSON.stringify(next));
});

test('files refused by the base limit, one line each after the documents', () => {
  const limit = 'Limite de 2 documents par base atteinte';
  const cases = [
    [undefined, []],
    [[{ id: 'l1' }], []],
    [[{ id: 'l1', refusedFiles: 'x' }], []],
    [
      [
        { id: 'l1', refusedFiles: [{ relativePath: 'c.txt', error: limit }, { relativePath: '' }, null, { relativePath: 'd/e.txt' }] },
        { id: 'l2', refusedFiles: [{ relativePath: 'c.txt', error: limit }] },
      ],
      [
        { key: 'l1\u0000c.txt', head: '\u{1F517} c.txt', error: ` — ${limit}` },
        { key: 'l1\u0000d/e.txt', head: '\u{1F517} d/e.txt', error: null },
        { key: 'l2\u0000c.txt', head: '\u{1F517} c.txt', error: ` — ${limit}` },
      ],
    ],
  ];
  for (const [links, lines] of cases) assert.deepEqual(refusedLines(links), lines);
});

test('the drive question is two paragraphs', () => {
  const text = driveQuestion('/media/usb');
  const [first, second, ...rest] = text.split('\n\n');
  assert.equal(first, 'Indexer le contenu de « /media/usb » ?');
  assert.match(second, /^Documents, code, PDF, images et fichiers texte \(\.log, \.csv, \.json…\) seront indexés\. .* Limite : 500 fichiers par scan\.$/);
  assert.equal(rest.length, 0);
});

test('an unsaved instruction is kept while its base stays selected', () => {
  const bases = [{ id: 'a', systemInstruction: 'Stockée A' }, { id: 'b' }];
  const cases = [
    [{ selected: 'a', shownFor: 'a', edited: true, current: 'Brouillon' }, { text: 'Brouillon', edited: true }],
    [{ selected: 'a', shownFor: 'a', edited: false, current: 'x' }, { text: 'Stockée A', edited: false }],
    [{ selected: 'b', shownFor: 'a', edited: true, current: 'Brouillon' }, { text: '', edited: false }],
    [{ selected: 'z', shownFor: null, edited: false, current: '' }, { text: '', edited: false }],
  ];
  for (const [state, want] of cases) assert.deepEqual(instructionAfterReload({ bases, ...state }), want, JSON.stringify(state));
});

// The first link of a folder: the command's sync tells its count as a job
// does, before the view has the link's row; the links are asked once, so the
// row comes and shows "Indexation : n / m".
test('job events: a sync of a link not shown yet asks the links once', () => {
  const shown = new Set(['vu']);
  const asked = new Set();
  const running = (linkId, message) => ({ id: 'j', kind: 'context.sync', status: 'running', message, progress: 0, linkId });
  assert.deepEqual(jobEventEffect(running('nouveau', 'Indexation en cours…'), shown, asked), {
    running: 'nouveau',
    message: 'Indexation en cours…',
    askLinks: true,
  });
  asked.add('nouveau');
  assert.deepEqual(jobEventEffect(running('nouveau', 'Indexation : 3 / 45'), shown, asked), {
    running: 'nouveau',
    message: 'Indexation : 3 / 45',
    askLinks: false,
  });
  // A link on screen, a queued job, a job of no link.
  assert.equal(jobEventEffect(running('vu', 'Indexation : 1 / 2'), shown, asked).askLinks, false);
  assert.deepEqual(jobEventEffect({ status: 'queued', linkId: 'vu' }, shown, asked), { running: 'vu', message: '', askLinks: false });
  assert.deepEqual(jobEventEffect({ status: 'running', message: 'x' }, shown, asked), { running: null, message: 'x', askLinks: false });
  // Its end, whatever the status word; what is no job.
  for (const status of ['done', 'error', 'cancelled', undefined])
    assert.deepEqual(jobEventEffect({ status, linkId: 'nouveau' }, shown, asked), { ended: 'nouveau' });
  assert.deepEqual(jobEventEffect({ status: 'done', linkId: '' }), { ended: null });
  assert.equal(jobEventEffect(null), null);
  assert.equal(jobEventEffect('texte'), null);
});

// Job events in the order the host sends them; each step gives the running
// map after it, as {[linkId]: message}.
function runningSteps(events) {
  let running = {};
  return events.map((job) => {
    const after = runningAfterJob(running, job);
    running = after.running;
    const shown = Object.fromEntries(Object.entries(running).map(([id, run]) => [id, run.message]));
    return after.moved.length > 0 ? { shown, moved: after.moved } : { shown };
  });
}

test('every sync shows its count under its link, whichever job runs it', () => {
  const all = (status, message, syncLinkId) => ({ id: 'tout', kind: 'context.syncAll', status, message, linkId: null, ...(syncLinkId ? { syncLinkId } : {}) });
  const command = (status, message) => ({ id: 'cmd', kind: 'context.sync', status, message, linkId: 'neuf' });
  assert.deepEqual(
    runningSteps([
      all('running', 'Démarrage…'),
      all('running', 'Indexation : 8 / 45', 'l1'),
      // A command's first link beside it: each keeps its own count.
      command('running', 'Indexation : 1 / 3'),
      all('running', 'Indexation : 45 / 45', 'l1'),
      // The job goes on to its next link: the one before is left to its stored status.
      all('running', 'Indexation : 0 / 7', 'l2'),
      command('done', 'Indexation terminée'),
      // Its end ends every count it held, though it names no link.
      all('done', 'Synchronisation terminée'),
    ]),
    [
      { shown: {} },
      { shown: { l1: 'Indexation : 8 / 45' } },
      { shown: { l1: 'Indexation : 8 / 45', neuf: 'Indexation : 1 / 3' } },
      { shown: { l1: 'Indexation : 45 / 45', neuf: 'Indexation : 1 / 3' } },
      { shown: { neuf: 'Indexation : 1 / 3', l2: 'Indexation : 0 / 7' }, moved: ['l1'] },
      { shown: { l2: 'Indexation : 0 / 7' } },
      { shown: {} },
    ],
  );
  // The link a sync of every link names is the one its count belongs to.
  assert.deepEqual(jobEventEffect(all('running', 'Indexation : 3 / 9', 'l4'), new Set(['l4'])), {
    running: 'l4',
    message: 'Indexation : 3 / 9',
    askLinks: false,
  });
  // A failed or cancelled job, and the end of another job of the same link.
  for (const status of ['error', 'cancelled'])
    assert.deepEqual(runningSteps([all('running', 'Indexation : 1 / 2', 'l1'), all(status, 'x')]).at(-1), { shown: {} });
  assert.deepEqual(
    runningSteps([all('running', 'Indexation : 1 / 2', 'l1'), { id: 'autre', status: 'done', linkId: 'l2' }]).at(-1),
    { shown: { l1: 'Indexation : 1 / 2' } },
  );
  assert.deepEqual(runningSteps([null, 'texte']), [{ shown: {} }, { shown: {} }]);
});

test("while a link is made, the new link's count is the one told beside the cards", () => {
  const known = new Set(['ancien']);
  const sync = (linkId, message, status = 'running') => ({ id: 'j', status, message, linkId });
  assert.equal(newLinkMessage(sync('neuf', 'Indexation : 2 / 30'), known), 'Indexation : 2 / 30');
  // Another link's sync (a start-up sync of the links there before), an end,
  // an empty message, a job of no link: nothing to tell there.
  assert.equal(newLinkMessage({ id: 'tout', status: 'running', message: 'Indexation : 5 / 9', linkId: null, syncLinkId: 'ancien' }, known), null);
  assert.equal(newLinkMessage(sync('neuf', 'Indexation terminée', 'done'), known), null);
  assert.equal(newLinkMessage(sync('neuf', ''), known), null);
  assert.equal(newLinkMessage(sync(null, 'Démarrage…'), known), null);
  assert.equal(newLinkMessage(null, known), null);
});
