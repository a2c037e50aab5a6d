import { useCallback, useEffect, useRef, useState } from 'react';
import * as bridge from '../bridge.js';
import { RESYNC_EVENT, invoke, openDialog, saveDialog, shortenPath, subscribe } from '../bridge.js';
import { defaultExtensions, linkKindLabel, linkStatusText, linkSyncOutcome, toggleExtension, waitForJob } from '../knowledge.js';
import { createLatestRequest } from '../requests.js';
import {
  DELETE_BASE_QUESTION,
  EXPORT_DIALOG,
  FILES_DIALOG,
  FOLDER_DIALOG,
  IMPORT_DIALOG,
  PATH_LIMIT,
  REPO_DIALOG,
  SOURCE_KINDS,
  UNLINK_QUESTION,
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
} from './knowledge/knowledgeModel.js';
import { Icon, IconText } from '../Icon.jsx';
import { useBusyActions } from '../useBusyActions.js';
import { useTypedField } from '../typedField.js';

// This view shows host texts as they come.
const failureText = (failure) => (failure instanceof Error ? failure.message : String(failure));
const asList = (value) => (Array.isArray(value) ? value : []);

// The "Contexte" tab: knowledge bases, their sources, documents and instruction.
export default function KnowledgeView() {
  const [bases, setBases] = useState([]);
  const [selected, setSelected] = useState(null);
  const [documents, setDocuments] = useState({ for: null, list: [] });
  const [links, setLinks] = useState({ for: null, list: [] });
  // The two text fields hold their own letters (see typedField.js).
  const nameField = useTypedField('');
  const instructionField = useTypedField('');
  const [instructionEdited, setInstructionEdited] = useState(false);
  const [busy, setBusy] = useState(false);
  const [jobMessage, setJobMessage] = useState(null);
  const [drivesShown, setDrivesShown] = useState(false);
  const [drives, setDrives] = useState([]);
  const [advancedShown, setAdvancedShown] = useState(false);
  // The running sync of each link, as the host's job events tell it:
  // {[linkId]: {job, message}}, whichever job runs it.
  const [running, setRunning] = useState({});
  const runningNow = useRef({});
  // While a link is being made: the ids of the links there before, so that
  // the new link's count shows beside the cards the user just clicked.
  const linkingFrom = useRef(null);
  const jobLine = useRef(null);
  const jobLineShown = useRef(false);
  // A failure shows beside the control that started it: {at, text}; `at`
  // null is the view's own line at its end.
  const [errorAt, setErrorAt] = useState(null);
  // Controls busy until the lists after their answer are shown: "create",
  // "import", "instruction", "sources" (the source cards and drive buttons),
  // "base:" + id and "link:" + id.
  const actions = useBusyActions();

  const alive = useRef(false);
  // What the answers are checked against: they may come after later changes.
  const selectedNow = useRef(null);
  const basesNow = useRef([]);
  const instructionNow = useRef({ text: '', edited: false, shownFor: null });
  // The ids of the links on screen, for the job events.
  const shownLinkIds = useRef(new Set());
  const requests = useRef(null);
  if (requests.current === null) {
    requests.current = { bases: createLatestRequest(), documents: createLatestRequest(), links: createLatestRequest() };
  }

  const showError = useCallback((failure, at = null) => {
    if (alive.current) setErrorAt({ at, text: failureText(failure) });
  }, []);
  const setError = (text) => setErrorAt(text === null ? null : { at: null, text });

  const setInstructionState = useCallback((text, edited, shownFor) => {
    instructionNow.current = { text, edited, shownFor };
    instructionField.put(text);
    setInstructionEdited(edited);
  }, [instructionField]);

  // Answers for a base that is no longer selected are dropped.
  const reloadDocuments = useCallback(
    (kbId) => {
      // Another base's lists are not shown, so not asked either: asking
      // would only drop the answer the selected base is waiting for.
      if (kbId == null || kbId !== selectedNow.current) return Promise.resolve();
      return requests.current.documents.run(
        () => invoke('list_context_documents', { kbId }),
        (list) => alive.current && selectedNow.current === kbId && setDocuments({ for: kbId, list: asList(list) }),
        (failure) => selectedNow.current === kbId && showError(failure),
      );
    },
    [showError],
  );

  const reloadLinks = useCallback(
    (kbId) => {
      if (kbId == null || kbId !== selectedNow.current) return Promise.resolve();
      return requests.current.links.run(
        () => invoke('list_context_links', { kbId }),
        (list) => alive.current && selectedNow.current === kbId && setLinks({ for: kbId, list: asList(list) }),
        (failure) => selectedNow.current === kbId && showError(failure),
      );
    },
    [showError],
  );

  const changeSelection = useCallback(
    (kbId) => {
      if (selectedNow.current === kbId) return;
      selectedNow.current = kbId;
      setSelected(kbId);
      // Nothing of the previous base stays on screen under the new one.
      setDocuments({ for: null, list: [] });
      setLinks({ for: null, list: [] });
      const next = instructionAfterReload({ bases: basesNow.current, selected: kbId, shownFor: null, edited: false });
      setInstructionState(next.text, false, kbId);
    },
    [setInstructionState],
  );

  const reloadBases = useCallback(
    () =>
      requests.current.bases.run(
        () => invoke('list_knowledge_bases', {}),
        (answer) => {
          if (!alive.current) return;
          const list = asList(answer);
          basesNow.current = list;
          setBases(list);
          if (selectedNow.current == null && list.length > 0) changeSelection(list[0].id);
          const kbId = selectedNow.current;
          if (kbId == null) return;
          reloadDocuments(kbId);
          reloadLinks(kbId);
          const now = instructionNow.current;
          const next = instructionAfterReload({
            bases: list,
            selected: kbId,
            shownFor: now.shownFor,
            edited: now.edited,
            current: instructionField.read(),
          });
          setInstructionState(next.text, next.edited, kbId);
        },
        showError,
      ),
    [changeSelection, instructionField, reloadDocuments, reloadLinks, setInstructionState, showError],
  );

  const select = (kbId) => {
    changeSelection(kbId);
    reloadBases();
  };

  useEffect(() => {
    alive.current = true;
    const tracked = requests.current;
    reloadBases();
    return () => {
      alive.current = false;
      tracked.bases.drop();
      tracked.documents.drop();
      tracked.links.drop();
    };
  }, [reloadBases]);

  // The host's own jobs and indexing: a running sync's progress on its link,
  // and the lists asked again when a job ends (a watched change is indexed by
  // a job too) or when the status's fields about jobs and watched folders
  // change; a heartbeat that changes none of them asks nothing. Bursts of
  // events ask once.
  useEffect(() => {
    let timer = null;
    let seenStatus = null;
    const soon = () => {
      if (timer !== null) return;
      timer = setTimeout(() => {
        timer = null;
        if (alive.current) reloadBases();
      }, 250);
    };
    // Links asked for because a sync of theirs ran before their row was shown.
    const asked = new Set();
    const onJob = (event) => {
      if (!alive.current) return;
      const effect = jobEventEffect(event?.payload, shownLinkIds.current, asked);
      if (effect === null) return;
      const after = runningAfterJob(runningNow.current, event.payload);
      runningNow.current = after.running;
      setRunning(after.running);
      if (linkingFrom.current !== null) {
        const message = newLinkMessage(event.payload, linkingFrom.current);
        if (message !== null) setJobMessage(message);
      }
      if ('running' in effect) {
        const linkId = effect.running;
        // A link its job has passed keeps its stored status, read again.
        if (after.moved.length > 0) soon();
        if (effect.askLinks) {
          asked.add(linkId);
          reloadLinks(selectedNow.current).catch(() => {});
        }
        return;
      }
      soon();
    };
    const onStatus = (event) => {
      const key = linkStatusKey(event?.payload);
      if (key === null || key === seenStatus) return;
      const first = seenStatus === null;
      seenStatus = key;
      // The lists were asked when the view opened.
      if (!first) soon();
    };
    // Some events were dropped unread: the running syncs shown may have
    // ended; those still running say so again at their next update.
    const onResync = () => {
      if (!alive.current) return;
      setRunning({});
      soon();
    };
    const stops = [
      subscribe('background-job-update', onJob),
      subscribe('background-job-done', onJob),
      subscribe('host-status', onStatus),
      subscribe(RESYNC_EVENT, onResync),
    ];
    return () => {
      clearTimeout(timer);
      for (const stop of stops) stop();
    };
  }, [reloadBases, reloadLinks]);

  // A new base named from the field; its id, or null after showing the failure.
  // A base needs no model to be made: its first sync gets the embedding model,
  // so the button answers at once even while the model server starts.
  const createBase = async () => {
    setError(null);
    try {
      const typed = await nameField.settled();
      const name = newBaseName(typed);
      const base = await invoke('create_knowledge_base', { name, description: '' });
      if (!alive.current) return null;
      nameField.clearAfter(typed);
      changeSelection(base.id);
      await reloadBases().catch(() => {});
      return base.id;
    } catch (failure) {
      showError(failure, 'create');
      return null;
    }
  };

  const ensureBase = () => (selectedNow.current != null ? Promise.resolve(selectedNow.current) : createBase());

  const onCreate = (event) => actions.run('create', event, createBase);

  // An indexing action: busy and the error cleared while `work` runs; its
  // failure shows at `at`.
  const indexing = async (work, at = 'sources') => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (failure) {
      showError(failure, at);
    } finally {
      if (alive.current) {
        setBusy(false);
        setJobMessage(null);
      }
    }
  };

  // A new link's indexing: its sync's count beside the cards. The linking
  // commands get the embedding model themselves before they sync.
  const linking = (work) => {
    linkingFrom.current = new Set(shownLinkIds.current);
    jobLineShown.current = false;
    return indexing(work).finally(() => {
      linkingFrom.current = null;
    });
  };

  // The count beside the cards is brought into view once per indexing, so
  // the window's default size shows it without a scroll by the user.
  useEffect(() => {
    if (!busy) jobLineShown.current = false;
    else if (jobMessage && !jobLineShown.current && jobLine.current) {
      jobLineShown.current = true;
      jobLine.current.scrollIntoView?.({ block: 'nearest' });
    }
  }, [busy, jobMessage]);

  // Links, documents, then bases, for the base the action was started for;
  // settles once all three are shown.
  const reloadAfterLink = (kbId) =>
    Promise.all([reloadLinks(kbId), reloadDocuments(kbId), reloadBases()]).catch(() => {});

  const linkFiles = async () => {
    const kbId = await ensureBase();
    if (kbId == null) return;
    let paths;
    try {
      paths = pickedPaths(await openDialog(FILES_DIALOG));
    } catch (failure) {
      return showError(failure, 'sources');
    }
    if (!paths) return;
    await linking(async () => {
      await invoke('link_context_file', { kbId, paths });
      await reloadAfterLink(kbId);
    });
  };

  const linkPath = async (kbId, dialog, command, args) => {
    let path;
    try {
      path = pickedPath(await openDialog(dialog));
    } catch (failure) {
      return showError(failure, 'sources');
    }
    if (path === null) return;
    await linking(async () => {
      await invoke(command, { kbId, ...args(path) });
      await reloadAfterLink(kbId);
    });
  };

  const linkFolder = async (fromDrives) => {
    let kbId;
    if (fromDrives) {
      setDrivesShown(false);
      kbId = selectedNow.current;
    } else {
      kbId = await ensureBase();
    }
    if (kbId == null) return;
    await linkPath(kbId, FOLDER_DIALOG, 'link_context_folder', (path) => ({ path, recursive: true }));
  };

  const linkRepo = async () => {
    const kbId = await ensureBase();
    if (kbId == null) return;
    await linkPath(kbId, REPO_DIALOG, 'link_context_repo', (path) => ({ path }));
  };

  const showDrives = async () => {
    const kbId = await ensureBase();
    if (kbId == null) return;
    setError(null);
    try {
      const answer = await invoke('list_windows_drives', {});
      if (!alive.current) return;
      setDrives(asList(answer));
      setDrivesShown(true);
    } catch (failure) {
      showError(failure, 'sources');
    }
  };

  const linkDrive = async (drive) => {
    const kbId = selectedNow.current;
    if (kbId == null || !window.confirm(driveQuestion(drive.path))) return;
    setDrivesShown(false);
    await linking(async () => {
      await invoke('link_context_drive', { kbId, drivePath: drive.path });
      await reloadAfterLink(kbId);
    });
  };

  // The cards and drive buttons share one busy state: one source at a time.
  const onSource = (event, work) => actions.run('sources', event, work);

  const onSourceCard = (kind, event) =>
    onSource(event, () => {
      if (kind === 'file') return linkFiles();
      if (kind === 'folder') return linkFolder(false);
      if (kind === 'repo') return linkRepo();
      if (kind === 'drive') return showDrives();
      return undefined;
    });

  // The sync's job gets the embedding model itself: the command answers at
  // once, and a model server still starting shows as the job's own steps.
  const reindex = (link) =>
    indexing(async () => {
      await waitForJob(bridge, () => invoke('sync_context_link', { linkId: link.id }), {
        onUpdate: (job) => {
          if (alive.current && typeof job.message === 'string' && job.message !== '') setJobMessage(job.message);
        },
        whenGone: linkSyncOutcome(invoke, link),
      });
      const kbId = selectedNow.current;
      reloadLinks(kbId);
      reloadDocuments(kbId);
    }, `link:${link.id}`);

  // One change per link or base at a time, its buttons busy until the
  // lists after the answer are shown. `ask` (a confirmation) runs first.
  const changeOne = (key, event, work, ask = () => true) =>
    actions.run(key, event, async () => {
      if (!ask()) return;
      setError(null);
      try {
        await work();
      } catch (failure) {
        showError(failure, key);
      }
    });

  const togglePause = (link, event) =>
    changeOne(`link:${link.id}`, event, async () => {
      await invoke('set_context_link_enabled', { linkId: link.id, enabled: !link.enabled });
      await reloadLinks(selectedNow.current);
    });

  const toggleType = async (link, extension) => {
    const change = toggleExtension(link.allowedExtensions, extension);
    if (change.error) {
      setErrorAt({ at: `link:${link.id}`, text: change.error });
      return;
    }
    // Like a link, the command gets the embedding model before its sync.
    await indexing(async () => {
      await invoke('set_context_link_extensions', { linkId: link.id, allowedExtensions: change.extensions });
      const kbId = selectedNow.current;
      reloadLinks(kbId);
      reloadDocuments(kbId);
    }, `link:${link.id}`);
  };

  const unlink = (link, event) =>
    changeOne(
      `link:${link.id}`,
      event,
      async () => {
        await invoke('unlink_context_link', { linkId: link.id });
        await reloadAfterLink(selectedNow.current);
      },
      () => window.confirm(UNLINK_QUESTION),
    );

  const deleteBase = (base, event) =>
    changeOne(
      `base:${base.id}`,
      event,
      async () => {
        await invoke('delete_knowledge_base', { id: base.id });
        if (!alive.current) return;
        if (selectedNow.current === base.id) changeSelection(null);
        await reloadBases().catch(() => {});
      },
      () => window.confirm(DELETE_BASE_QUESTION),
    );

  const exportBase = (base, event) =>
    changeOne(`base:${base.id}`, event, async () => {
      const destPath = pickedPath(await saveDialog(EXPORT_DIALOG));
      if (destPath === null) return;
      await invoke('export_knowledge_base', { kbId: base.id, destPath });
    });

  const importBase = (event) =>
    actions.run('import', event, async () => {
      try {
        const zipPath = pickedPath(await openDialog(IMPORT_DIALOG));
        if (zipPath === null) return;
        // The import goes on without the model (each document then fails
        // alone): asked for first, its failure stops the import instead.
        await invoke('ensure_embedding_model', {});
        await invoke('import_knowledge_base', { zipPath });
        await reloadBases().catch(() => {});
      } catch (failure) {
        showError(failure, 'create');
      }
    });

  const saveInstruction = (event) =>
    actions.run('instruction', event, async () => {
      const kbId = selectedNow.current;
      if (kbId == null) return;
      setError(null);
      try {
        const text = await instructionField.settled();
        await invoke('set_knowledge_base_system_instruction', { kbId, systemInstruction: text });
        if (!alive.current) return;
        // Letters that came after the text was read stay, to be saved next.
        if (selectedNow.current === kbId) setInstructionState(instructionField.read(), instructionField.read() !== text, kbId);
        await reloadBases().catch(() => {});
      } catch (failure) {
        showError(failure);
      }
    });

  const onInstructionInput = () => {
    instructionNow.current = { text: instructionField.read(), edited: true, shownFor: selectedNow.current };
    setInstructionEdited(true);
  };

  const shownLinks = links.for === selected ? links.list : [];
  shownLinkIds.current = new Set(shownLinks.map((link) => link.id));
  const docsLoaded = documents.for === selected && selected !== null;
  const refused = refusedLines(shownLinks);

  return (
    <section className="panel">
      <div className="panel__head">
        <h2>Base de données IA</h2>
      </div>
      <p className="muted">Choisissez d'où l'IA lit vos données. Tout reste sur votre PC — rien n'est envoyé au cloud.</p>

      <div className="context-create">
        <input
          type="text"
          placeholder="Nom de la base (ex. Mon projet)"
          aria-label="Nom de la base (ex. Mon projet)"
          ref={nameField.ref}
        />
        <button
          type="button"
          className="btn-secondary"
          disabled={actions.busy('create')}
          onMouseDown={nameField.keepFocus}
          onClick={onCreate}
        >
          Créer
        </button>
        <button type="button" className="btn-ghost" disabled={actions.busy('import')} onClick={importBase}>
          Importer ZIP
        </button>
      </div>
      <ErrorAt error={errorAt} at="create" />

      {bases.length > 0 && (
        <ul className="context-list">
          {bases.map((base) => (
            <li key={base.id} className={base.id === selected ? 'context-list__item--active' : undefined}>
              <button
                type="button"
                className="context-list__btn"
                aria-current={base.id === selected ? 'true' : undefined}
                onClick={() => select(base.id)}
              >
                <strong>{base.name}</strong>
                <br />
                <span className="muted">{baseMeta(base)}</span>
              </button>
              <button
                type="button"
                className="btn-ghost"
                disabled={actions.busy(`base:${base.id}`)}
                onClick={(event) => exportBase(base, event)}
              >
                Export
              </button>
              <button
                type="button"
                className="btn-ghost"
                disabled={actions.busy(`base:${base.id}`)}
                onClick={(event) => deleteBase(base, event)}
              >
                Suppr.
              </button>
              <ErrorAt error={errorAt} at={`base:${base.id}`} />
            </li>
          ))}
        </ul>
      )}

      <div className="source-picker">
        <h3>Choisissez la source de votre base de données IA</h3>
        <p className="muted source-picker__lead">
          Sélectionnez un type de source ci-dessous. L'indexation démarre automatiquement après votre choix.
        </p>
        <div className="source-picker__grid">
          {SOURCE_KINDS.map((card) => (
            <button
              key={card.kind}
              type="button"
              className="source-card"
              data-kind={card.kind}
              disabled={busy || actions.busy('sources')}
              onClick={(event) => onSourceCard(card.kind, event)}
            >
              <span className="source-card__icon" aria-hidden="true">
                <Icon glyph={card.icon} />
              </span>
              <strong>{card.title}</strong>
              <span className="muted">{card.hint}</span>
            </button>
          ))}
        </div>
        {busy && <p className="muted">Indexation en cours…</p>}
        <ErrorAt error={errorAt} at="sources" />
        {busy && jobMessage && (
          <p className="muted context-job" role="status" ref={jobLine}>
            {jobMessage}
          </p>
        )}
      </div>

      {drivesShown && (
        <div className="drive-picker">
          <h3>Quel disque indexer ?</h3>
          <div className="drive-picker__grid">
            {drives.map((drive) => (
              <button
                key={drive.path}
                type="button"
                className="btn-secondary drive-picker__btn"
                disabled={busy || actions.busy('sources') || selected === null}
                onClick={(event) => onSource(event, () => linkDrive(drive))}
              >
                <span>{drive.label}</span>
                <span className="muted">{drive.path}</span>
              </button>
            ))}
            <button
              type="button"
              className="btn-secondary drive-picker__btn"
              disabled={busy || actions.busy('sources') || selected === null}
              onClick={(event) => onSource(event, () => linkFolder(true))}
            >
              <span>Autre dossier…</span>
              <span className="muted">Parcourir manuellement</span>
            </button>
          </div>
          <button type="button" className="btn-ghost" onClick={() => setDrivesShown(false)}>
            Annuler
          </button>
        </div>
      )}

      {selected !== null && shownLinks.length > 0 && (
        <div className="context-sources">
          <h3>Sources connectées</h3>
          <ul className="context-sources__list">
            {shownLinks.map((link) => {
              const syncError = syncErrorOf(link);
              const allowed = Array.isArray(link.allowedExtensions) ? link.allowedExtensions : [];
              return (
                <li key={link.id} className="context-sources__item" data-link={link.id}>
                  <div className="context-sources__head">
                    <strong>{linkKindLabel(link.linkType)}</strong>
                    <span className="muted" title={link.path}>
                      {shortenPath(String(link.path ?? ''), PATH_LIMIT)}
                    </span>
                  </div>
                  <p className="muted context-sources__meta">
                    {linkMeta(link, linkStatusText(link, running[link.id]?.message))}
                  </p>
                  {hasRun(running, link.id) && running[link.id].message !== '' && (
                    <p className="muted context-sources__progress" role="status">
                      {running[link.id].message}
                    </p>
                  )}
                  {syncError && <p className={syncError.className}>{syncError.text}</p>}
                  {showsTypeBoxes(link) && (
                    <div className="context-create" role="group" aria-label="Types de fichiers indexés">
                      {defaultExtensions.map((ext) => (
                        <label key={ext} className="muted" style={{ marginRight: '0.5rem' }}>
                          <input
                            type="checkbox"
                            checked={allowed.includes(ext)}
                            disabled={busy}
                            onChange={() => toggleType(link, ext)}
                          />
                          {` .${ext}`}
                        </label>
                      ))}
                    </div>
                  )}
                  <div className="context-create">
                    <button
                      type="button"
                      className="btn-ghost"
                      disabled={busy || hasRun(running, link.id)}
                      onClick={() => reindex(link)}
                    >
                      Réindexer
                    </button>
                    <button
                      type="button"
                      className="btn-ghost"
                      disabled={actions.busy(`link:${link.id}`)}
                      onClick={(event) => togglePause(link, event)}
                    >
                      {link.enabled ? 'Pause' : 'Reprendre'}
                    </button>
                    <button
                      type="button"
                      className="btn-ghost"
                      disabled={actions.busy(`link:${link.id}`)}
                      onClick={(event) => unlink(link, event)}
                    >
                      Supprimer
                    </button>
                  </div>
                  <ErrorAt error={errorAt} at={`link:${link.id}`} />
                </li>
              );
            })}
          </ul>
        </div>
      )}

      <button
        type="button"
        className="btn-ghost context-advanced-toggle"
        aria-expanded={advancedShown}
        onClick={() => setAdvancedShown((shown) => !shown)}
      >
        {advancedShown ? 'Masquer les options avancées' : 'Options avancées'}
      </button>

      {advancedShown && selected !== null && (
        <div className="context-advanced">
          <h3>Instruction système</h3>
          <p className="muted">Texte injecté avant chaque réponse de l'IA (optionnel).</p>
          <textarea
            className="context-instruction"
            rows={4}
            placeholder="Ex. : Réponds toujours en français, style concis…"
            aria-label="Instruction système"
            ref={instructionField.ref}
            onInput={onInstructionInput}
          />
          <button
            type="button"
            className="btn-secondary"
            disabled={!instructionEdited || actions.busy('instruction')}
            onMouseDown={instructionField.keepFocus}
            onClick={saveInstruction}
          >
            Enregistrer l'instruction
          </button>

          <h3>Documents indexés</h3>
          <p className="muted">Vous pouvez aussi ajouter des fichiers depuis le chat web.</p>
          {docsLoaded && (
            <ul className="context-documents">
              {documents.list.length === 0 ? (
                <li className="muted">Aucun document indexé pour l'instant.</li>
              ) : (
                documents.list.map((doc) => {
                  const line = documentLine(doc, shortenPath);
                  return (
                    <li key={doc.id}>
                      <IconText text={line.head} />
                      {line.path && <span className="muted">{line.path}</span>}
                      {line.error && <span className="error-line">{line.error}</span>}
                    </li>
                  );
                })
              )}
              {refused.map((line) => (
                <li key={line.key} data-refused="true">
                  <IconText text={line.head} />
                  {line.error && <span className="error-line">{line.error}</span>}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}

      <ErrorAt error={errorAt} at={null} />
    </section>
  );
}

const hasRun = (running, linkId) => Object.prototype.hasOwnProperty.call(running, linkId);

function ErrorAt({ error, at }) {
  if (error === null || error.at !== at) return null;
  return (
    <p className="error-line" role="alert">
      {error.text}
    </p>
  );
}
