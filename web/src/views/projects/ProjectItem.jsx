import { useId } from 'react';
import { projectSummary } from '../../projects.js';

export default function ProjectItem({
  project,
  bases,
  expanded,
  busy = false,
  editorRef,
  onEditorPress,
  edited,
  onOpen,
  onToggleExpanded,
  onDelete,
  onEdit,
  onSave,
  onToggleBase,
}) {
  const active = project.isActive === true;
  const included = Array.isArray(project.knowledgeBaseIds) ? project.knowledgeBaseIds : [];
  const ids = useId();
  return (
    <li className={active ? 'context-base-item context-base-item--active' : 'context-base-item'}>
      <div className="context-base-item__head">
        <button type="button" className={active ? 'btn-ghost btn-ghost--active' : 'btn-ghost'} disabled={busy} onClick={onOpen}>
          {active ? 'Actif' : 'Ouvrir'}
        </button>
        <button
          type="button"
          className="context-base-item__title"
          aria-expanded={expanded}
          aria-controls={expanded ? `${ids}-details` : undefined}
          onClick={onToggleExpanded}
        >
          {String(project.name ?? '')}
        </button>
        <button
          type="button"
          className="btn-ghost btn-ghost--danger"
          aria-label={`Supprimer le projet ${String(project.name ?? '')}`}
          disabled={busy}
          onClick={onDelete}
        >
          ×
        </button>
      </div>
      <p className="muted project-summary">{projectSummary(project)}</p>
      {expanded && (
        <div className="context-docs" id={`${ids}-details`}>
          <label className="panel__meta project-label" htmlFor={`${ids}-instruction`}>
            Instruction système du projet
          </label>
          <textarea
            id={`${ids}-instruction`}
            className="context-instruction"
            rows={4}
            placeholder="Ex. : Tu es un assistant juridique…"
            ref={editorRef}
            onInput={onEdit}
          />
          <button type="button" className="btn-secondary" disabled={!edited || busy} onMouseDown={onEditorPress} onClick={onSave}>
            Enregistrer l'instruction
          </button>
          <p className="panel__meta project-label">Bases associées</p>
          {bases.length === 0 ? (
            <p className="panel__empty">Créez d'abord une base dans l'onglet Contexte.</p>
          ) : (
            <ul className="model-chips">
              {bases.map((base) => {
                const on = included.includes(base.id);
                return (
                  <li key={base.id}>
                    <button
                      type="button"
                      className={on ? 'model-chip model-chip--default' : 'model-chip'}
                      aria-pressed={on}
                      onClick={(event) => onToggleBase(base.id, event)}
                    >
                      {String(base.name ?? '')}
                      {on && <span className="model-chip__tag">inclus</span>}
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      )}
    </li>
  );
}
