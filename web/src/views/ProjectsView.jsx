import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { invoke } from '../bridge.js';
import { createLatestRequest } from '../requests.js';
import { DELETE_QUESTION, createBaseToggles, newProjectName } from '../projects.js';
import { failureText } from '../review.js';
import { isRepeatActivation } from '../actionGate.js';
import { useBusyActions } from '../useBusyActions.js';
import { useTypedField } from '../typedField.js';
import ProjectItem from './projects/ProjectItem.jsx';

export default function ProjectsView() {
  const [projects, setProjects] = useState([]);
  const [bases, setBases] = useState([]);
  const [expandedId, setExpandedId] = useState(null);
  // The two text fields hold their own letters (see typedField.js).
  const nameField = useTypedField('');
  const editorField = useTypedField('');
  const [edited, setShownEdited] = useState(false);
  const editedNow = useRef(false);
  const setEdited = useCallback((value) => {
    editedNow.current = value;
    setShownEdited(value);
  }, []);
  const [error, setError] = useState(null);
  // Until the first load ends, neither the list nor its empty text is known.
  const [loaded, setLoaded] = useState(false);
  // "create", and each project with an opening, a deletion or an
  // instruction save under way ("project:" + id).
  const actions = useBusyActions();

  const alive = useRef(true);
  const projectsRef = useRef(projects);
  projectsRef.current = projects;
  const loads = useMemo(() => createLatestRequest(), []);
  const toggles = useMemo(
    () =>
      createBaseToggles({
        update: (id, knowledgeBaseIds) =>
          invoke('update_project', { id, name: null, description: null, systemInstruction: null, knowledgeBaseIds }),
        loadedIds: (id) => projectsRef.current.find((p) => p.id === id)?.knowledgeBaseIds ?? [],
      }),
    [],
  );

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      loads.drop();
    };
  }, [loads]);

  // The last load started is the one shown. Settles once its answer is applied.
  const load = useCallback(() => {
    const stamp = toggles.loadStarted();
    return loads
      .run(
        () => Promise.all([invoke('list_projects'), invoke('list_knowledge_bases')]),
        ([projectList, baseList]) => {
          projectsRef.current = Array.isArray(projectList) ? projectList : [];
          setProjects(projectsRef.current);
          setBases(Array.isArray(baseList) ? baseList : []);
          toggles.loadApplied(stamp);
          setLoaded(true);
        },
        (failure) => {
          setError(failureText(failure));
          setLoaded(true);
        },
      )
      .catch(() => {});
  }, [loads, toggles]);

  useEffect(() => {
    load();
  }, [load]);

  const expanded = projects.find((p) => p.id === expandedId) ?? null;
  const storedInstruction = expanded ? (expanded.systemInstruction ?? '') : '';

  // A new expanded project replaces the editor's text; a new stored text
  // after a load does too, unless the shown one was edited since.
  const editorFor = useRef(null);
  useLayoutEffect(() => {
    if (editorFor.current !== expandedId) {
      editorFor.current = expandedId;
      setEdited(false);
    } else if (editedNow.current) {
      return;
    }
    editorField.put(storedInstruction);
  }, [expandedId, storedInstruction, editorField, setEdited]);

  // Runs one change; on success the lists are asked again. Settles once
  // they are shown, or once the failure is.
  const change = (request, onDone) => {
    setError(null);
    return Promise.resolve()
      .then(request)
      .then(
        () => {
          if (!alive.current) return undefined;
          if (onDone) onDone();
          return load();
        },
        (failure) => {
          if (alive.current) setError(failureText(failure));
        },
      );
  };

  // Busy until the new list is shown: a second click never makes a second project.
  const create = (event) =>
    actions.run('create', event, async () => {
      const typed = await nameField.settled();
      return change(
        () => invoke('create_project', { name: newProjectName(typed), description: '', knowledgeBaseIds: [] }),
        () => nameField.clearAfter(typed),
      );
    });

  // One such change per project at a time, its buttons busy until the list is shown.
  const changeProject = (id, event, request, onDone) =>
    actions.run(`project:${id}`, event, () => change(request, onDone));

  const open = (project, event) => changeProject(project.id, event, () => invoke('open_project', { id: project.id }));

  const remove = (project, event) =>
    actions.run(`project:${project.id}`, event, () => {
      if (!window.confirm(DELETE_QUESTION)) return undefined;
      return change(
        () => invoke('delete_project', { id: project.id }),
        () => setExpandedId((current) => (current === project.id ? null : current)),
      );
    });

  const saveInstruction = (event) => {
    if (!expanded) return;
    const id = expanded.id;
    let text = '';
    changeProject(
      id,
      event,
      async () => {
        text = await editorField.settled();
        return invoke('update_project', { id, name: null, description: null, systemInstruction: text, knowledgeBaseIds: null });
      },
      // Letters that came after the text was read stay, to be saved next.
      () => setEdited(editorField.read() !== text),
    );
  };

  // Chip changes queue (two chips clicked quickly both count); the second
  // click of a double click on one chip is no second change.
  const toggleBase = (project, baseId, event) => {
    if (isRepeatActivation(event)) return;
    change(() => toggles.toggle(project.id, baseId));
  };

  return (
    <section className="context-manager panel" aria-label="Projets">
      <h2>Projets / espaces de travail</h2>
      <p className="muted panel__meta">
        Regroupez vos bases de contexte par projet. Ouvrir un projet active toutes ses bases en un clic.
      </p>

      <div className="context-create-row">
        <input
          type="text"
          className="context-input"
          placeholder="Nouveau projet"
          aria-label="Nouveau projet"
          ref={nameField.ref}
        />
        <button
          type="button"
          className="btn-secondary"
          disabled={actions.busy('create')}
          onMouseDown={nameField.keepFocus}
          onClick={create}
        >
          Créer
        </button>
      </div>

      <ul className="context-base-list">
        {projects.map((project) => (
          <ProjectItem
            key={project.id}
            project={project}
            bases={bases}
            expanded={project.id === expandedId}
            busy={actions.busy(`project:${project.id}`)}
            editorRef={editorField.ref}
            onEditorPress={editorField.keepFocus}
            edited={edited}
            onOpen={(event) => open(project, event)}
            onToggleExpanded={() => setExpandedId((current) => (current === project.id ? null : project.id))}
            onDelete={(event) => remove(project, event)}
            onEdit={() => setEdited(true)}
            onSave={saveInstruction}
            onToggleBase={(baseId, event) => toggleBase(project, baseId, event)}
          />
        ))}
      </ul>

      {projects.length === 0 && loaded && (
        <p className="panel__empty">Aucun projet — créez-en un pour grouper vos bases.</p>
      )}

      {error !== null && (
        <p className="error-banner" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
