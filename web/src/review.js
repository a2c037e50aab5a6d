// Reading the pull request number field.

// Leading white space, an optional sign, then the digits up to the first
// other character ("  42", "42abc" read 42); no digits there gives null.
// The command's own check refuses a negative or too large number.
export function readPrNumber(text) {
  const match = /^\s*([+-]?)(\d+)/.exec(String(text ?? ''));
  if (!match) return null;
  const value = Number(match[2]);
  return match[1] === '-' ? -value : value;
}

// The source cards in their order. `mode` is what the collection asks the
// host for; the pull request card asks for a number first. "Dernier commit"
// reviews what the last commit changed (its whole tree for a root commit),
// never the working tree.
export const reviewSources = Object.freeze([
  {
    id: 'unstaged',
    title: 'Modifications en cours',
    hint: 'Fichiers modifiés mais pas encore ajoutés au commit',
    icon: '\u270F\uFE0F',
    mode: 'unstaged',
  },
  {
    id: 'staged',
    title: 'Prêt à committer',
    hint: 'Ce qui sera inclus dans votre prochain commit',
    icon: '\u{1F4E6}',
    mode: 'staged',
  },
  {
    id: 'head',
    title: 'Dernier commit',
    hint: 'Revoir les changements du commit le plus récent',
    icon: '\u{1F550}',
    mode: 'last-commit',
  },
  {
    id: 'github-pr',
    title: 'Pull Request GitHub',
    hint: 'Analyser une PR avec la commande gh (si installée)',
    icon: '\u{1F500}',
    mode: null,
  },
]);

export function visibleSources(ghAvailable) {
  return reviewSources.filter((source) => source.mode !== null || ghAvailable === true);
}

export const REPO_LABEL_LIMIT = 52;
export const EMPTY_DIFF_TEXT = 'Aucun changement à analyser. Essayez une autre source.';

// "3 fichier(s) · +42 / −7 · modèle llama3.2:3b" (U+2212 before the removed count).
export function reviewStatsLine(result) {
  const stats = result?.diffStats ?? {};
  return `${String(stats.filesChanged ?? 0)} fichier(s) · +${String(stats.linesAdded ?? 0)} / \u2212${String(
    stats.linesRemoved ?? 0,
  )} · modèle ${String(result?.model ?? '')}`;
}

// The text after the bold "[severity]": " category — file : message", the
// file part only for a non-empty file.
export function findingText(finding) {
  const file = typeof finding?.file === 'string' && finding.file !== '' ? ` — ${finding.file}` : '';
  return ` ${String(finding?.category ?? '')}${file} : ${String(finding?.message ?? '')}`;
}

// A failure as the host gave it: its text unchanged.
export function failureText(failure) {
  return failure instanceof Error ? failure.message : String(failure);
}

// One collection-and-review at a time, tied to the repository it started
// on. start(repoPath) hands out a run; every answer of a run is applied only
// while that run is the latest one and the view still shows (a later start,
// a change of repository and the view going away all end it).
export function createReviewRuns() {
  let current = 0;
  return {
    start(repoPath) {
      const id = ++current;
      return { id, repoPath, live: () => id === current };
    },
    drop() {
      current += 1;
    },
  };
}
