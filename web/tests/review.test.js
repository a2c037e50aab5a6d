import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createReviewRuns, findingText, reviewSources, reviewStatsLine, visibleSources } from '../src/review.js';

test('source cards: the pull request card only with gh; the last commit its own mode', () => {
  assert.deepEqual(
    reviewSources.map((s) => [s.id, s.title, s.mode]),
    [
      ['unstaged', 'Modifications en cours', 'unstaged'],
      ['staged', 'Prêt à committer', 'staged'],
      ['head', 'Dernier commit', 'last-commit'],
      ['github-pr', 'Pull Request GitHub', null],
    ],
  );
  assert.deepEqual(reviewSources.map((s) => [...s.icon].map((c) => c.codePointAt(0).toString(16))), [
    ['270f', 'fe0f'],
    ['1f4e6'],
    ['1f550'],
    ['1f500'],
  ]);
  assert.deepEqual(visibleSources(false).map((s) => s.id), ['unstaged', 'staged', 'head']);
  assert.deepEqual(visibleSources(true).map((s) => s.id), ['unstaged', 'staged', 'head', 'github-pr']);
  assert.equal(visibleSources('true').length, 3);
});

test('statistics line and finding texts', () => {
  assert.equal(
    reviewStatsLine({ diffStats: { filesChanged: 3, linesAdded: 42, linesRemoved: 7, bytes: 9 }, model: 'llama3.2:3b' }),
    '3 fichier(s) · +42 / \u22127 · modèle llama3.2:3b',
  );
  const cases = [
    [{ severity: 'info', category: 'todo_fixme', file: null, message: 'Marqueur.' }, ' todo_fixme : Marqueur.'],
    [{ severity: 'info', category: 'todo_fixme', file: '', message: 'Marqueur.' }, ' todo_fixme : Marqueur.'],
    [{ severity: 'critical', category: 'secret', file: 'src/a.js', message: 'Clé.' }, ' secret — src/a.js : Clé.'],
  ];
  for (const [finding, want] of cases) assert.equal(findingText(finding), want);
});

test('a run stays live until a later start or a drop', () => {
  const runs = createReviewRuns();
  const first = runs.start('/srv/a');
  assert.equal(first.repoPath, '/srv/a');
  assert.equal(first.live(), true);
  const second = runs.start('/srv/b');
  assert.equal(first.live(), false);
  assert.equal(second.live(), true);
  runs.drop();
  assert.equal(second.live(), false);
});
