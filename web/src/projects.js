// Rules of the projects view: the base list a chip sends, and the order of
// chip updates of one project.

export const DEFAULT_PROJECT_NAME = 'Nouveau projet';
export const DELETE_QUESTION = 'Supprimer ce projet ? Les bases de contexte ne seront pas supprimées.';

export function newProjectName(typed) {
  const name = String(typed ?? '').trim();
  return name === '' ? DEFAULT_PROJECT_NAME : name;
}

// Without the base when it is there, else the same list with it at the end.
export function toggledBases(ids, baseId) {
  const list = Array.isArray(ids) ? ids : [];
  return list.includes(baseId) ? list.filter((id) => id !== baseId) : [...list, baseId];
}

// "2 base(s) · projet actif" / "0 base(s) · inactif".
export function projectSummary(project) {
  const count = Array.isArray(project?.knowledgeBaseIds) ? project.knowledgeBaseIds.length : 0;
  return `${String(count)} base(s) · ${project?.isActive ? 'projet actif' : 'inactif'}`;
}

// Chip updates of one project run one at a time, each built from the
// project as the last answer left it, so two quick clicks keep both
// changes. `update(id, ids)` sends the new list and resolves to the updated
// project; `loadedIds(id)` gives the project's list as last loaded.
//
// An answer is newer than a load that started before it arrived: the list
// it carries is used until a load started after it has been applied
// (`loadStarted()` stamps a load, `loadApplied(stamp)` reports it shown).
export function createBaseToggles({ update, loadedIds }) {
  const tails = new Map();
  const carried = new Map();
  let clock = 0;

  const currentIds = (id) => {
    const kept = carried.get(id);
    return kept ? kept.ids : loadedIds(id);
  };

  return {
    toggle(id, baseId) {
      const previous = tails.get(id) ?? Promise.resolve();
      const run = previous.then(async () => {
        const ids = toggledBases(currentIds(id), baseId);
        const answer = await update(id, ids);
        const answered = Array.isArray(answer?.knowledgeBaseIds) ? answer.knowledgeBaseIds : ids;
        carried.set(id, { ids: answered, at: ++clock });
        return answer;
      });
      const tail = run.catch(() => {});
      tails.set(id, tail);
      tail.then(() => {
        if (tails.get(id) === tail) tails.delete(id);
      });
      return run;
    },
    loadStarted() {
      return ++clock;
    },
    loadApplied(stamp) {
      for (const [id, kept] of carried) if (kept.at < stamp) carried.delete(id);
    },
  };
}
