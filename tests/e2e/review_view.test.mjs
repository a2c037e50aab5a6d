// The "Revue code" tab against the real host core: repositories found
// through linked sources, diffs collected by the real git (and the fake
// `gh`), reviews written by a loopback model server.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { eventually, linkRepository, makeRepo, setGh, startPairedHost } from './views49_support.mjs';

let host;
let page;
let work;
let repoA;
let repoB;

const EMPTY = 'Aucun changement à analyser. Essayez une autre source.';
const REVIEW = '## Résumé\nLe code <script>alert("x")</script> est **correct**.\n\n- point un\n- point deux';

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'tlx-e2e-depots-'));
  // Paths sort A before B, so A is the first repository listed.
  repoA = makeRepo(work, 'a-projet', { 'app.js': 'const a = 1;\nconst retire = 2;\n' });
  repoA.git('commit', '-q', '--allow-empty', '-m', 'vide');
  repoA.write('lib/new.js', 'export const ajout = true;\n');
  repoA.git('add', '.');
  repoA.git('commit', '-q', '-m', 'second');
  repoB = makeRepo(work, 'b-propre', { 'README.md': '# Propre\n' });
  host = await startPairedHost({ gh: false });
  page = host.page;
  host.model.reviewText = REVIEW;
  await linkRepository(host, repoA.dir, 'Base A');
  await linkRepository(host, repoB.dir, 'Base B');
});

after(async () => {
  await host?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

const cards = () => page.locator('.source-card strong').allTextContents();
const repoSelect = () => page.getByLabel('Projet à analyser');
const card = (title) => page.locator('.source-card', { hasText: title });
const rawToggle = () => page.locator('.context-advanced-toggle');

async function openReview() {
  await host.openTab('Revue code');
  await page.locator('.source-card').first().waitFor();
}

test('an unstaged edit is collected in its repository and reviewed as text', async () => {
  repoA.write('app.js', 'const a = 1;\n// TODO vérifier <b>gras</b>\nconsole.log(a);\n');
  await openReview();
  assert.equal(await page.locator('h2').first().textContent(), 'Revue de code');
  assert.deepEqual(await cards(), ['Modifications en cours', 'Prêt à committer', 'Dernier commit']);
  assert.equal(await repoSelect().inputValue(), repoA.dir);
  host.bridge.clear();

  await card('Modifications en cours').click();
  await page.locator('.review-result').waitFor();
  assert.deepEqual(host.bridge.calls('collect_git_diff'), [{ repoPath: repoA.dir, mode: 'unstaged' }]);
  const [review] = host.bridge.calls('review_git_diff');
  assert.equal(review.input.repoPath, repoA.dir);
  assert.deepEqual(Object.keys(review.input).sort(), ['diff', 'repoPath']);
  assert.ok(review.input.diff.startsWith('diff --git a/app.js b/app.js'), review.input.diff);
  assert.equal(review.input.diff, review.input.diff.trim());
  assert.ok(host.model.lastPrompt().includes('+// TODO vérifier <b>gras</b>'));

  assert.equal(await page.locator('.review-result h3').textContent(), 'Résultat de la revue');
  assert.equal(await page.locator('.review-result .panel__meta').textContent(), '1 fichier(s) · +2 / \u22121 · modèle llama3.2:3b');
  const alerts = await page.locator('.review-result__alerts li').allTextContents();
  assert.equal(await page.locator('.review-result__alerts h4').textContent(), `Alertes détectées (${alerts.length})`);
  assert.ok(alerts.includes('[info] todo_fixme — app.js : Marqueur TODO/FIXME laissé dans le code ajouté.'), alerts.join('\n'));
  assert.ok(alerts.includes('[info] console_log — app.js : Log de debug laissé dans le code ajouté.'), alerts.join('\n'));

  // The model's text and the diff's markup stay text.
  const body = page.locator('pre.review-result__body');
  assert.equal(await body.textContent(), REVIEW);
  assert.equal(await page.locator('.review-result script, .review-result strong:text("correct"), .review-result h2').count(), 0);
  await rawToggle().click();
  assert.equal(await rawToggle().textContent(), 'Masquer le diff brut');
  const editor = page.getByLabel('Collez un diff ici…');
  assert.ok((await editor.inputValue()).includes('+// TODO vérifier <b>gras</b>'));
  assert.equal(await page.locator('.panel b').count(), 0);
  await rawToggle().click();
  assert.equal(await rawToggle().textContent(), 'Voir ou coller un diff manuellement');
});

test('"Dernier commit" reviews what the last commit changed, not the working tree', async () => {
  await openReview();
  host.bridge.clear();
  await card('Dernier commit').click();
  await page.locator('.review-result').waitFor();
  assert.deepEqual(host.bridge.calls('collect_git_diff'), [{ repoPath: repoA.dir, mode: 'last-commit' }]);
  const diff = host.bridge.calls('review_git_diff')[0].input.diff;
  assert.ok(diff.includes('+++ b/lib/new.js'), diff);
  assert.ok(!diff.includes('app.js'), diff);
  assert.equal(await page.locator('.review-result .panel__meta').textContent(), '1 fichier(s) · +1 / \u22120 · modèle llama3.2:3b');
  assert.equal(await page.locator('.review-result p.muted').last().textContent(), 'Aucune alerte sécurité automatique sur ce diff.');

  // The root commit: its whole tree.
  await repoSelect().selectOption(repoB.dir);
  assert.equal(await page.locator('.review-result').count(), 0);
  host.bridge.clear();
  await card('Dernier commit').click();
  await page.locator('.review-result').waitFor();
  const root = host.bridge.calls('review_git_diff')[0].input;
  assert.equal(root.repoPath, repoB.dir);
  assert.ok(root.diff.includes('--- /dev/null\n+++ b/README.md\n@@ -0,0 +1 @@\n+# Propre'), root.diff);
});

test('a clean working tree asks for no review', async () => {
  await openReview();
  await repoSelect().selectOption(repoB.dir);
  host.bridge.clear();
  await card('Modifications en cours').click();
  await page.getByRole('alert').filter({ hasText: EMPTY }).waitFor();
  assert.equal(await page.getByRole('alert').textContent(), EMPTY);
  assert.deepEqual(host.bridge.calls('review_git_diff'), []);
  assert.equal(await card('Modifications en cours').isEnabled(), true);
});

test('a pasted diff is sent without its surrounding blank lines, for the chosen repository', async () => {
  await openReview();
  await rawToggle().click();
  const analyse = page.getByRole('button', { name: 'Analyser ce diff' });
  assert.equal(await analyse.isDisabled(), true);
  const editor = page.getByLabel('Collez un diff ici…');
  await editor.fill('   \n');
  assert.equal(await analyse.isDisabled(), true);
  const pasted = 'diff --git a/x.py b/x.py\n--- a/x.py\n+++ b/x.py\n@@ -1 +1 @@\n-a = 1\n+a = eval(input())';
  await editor.fill(`\n\n  ${pasted}\n\n \n`);
  host.bridge.clear();
  await analyse.click();
  await page.locator('.review-result').waitFor();
  assert.deepEqual(host.bridge.calls('review_git_diff'), [{ input: { diff: pasted, repoPath: repoA.dir } }]);
  assert.deepEqual(host.bridge.calls('collect_git_diff'), []);
  assert.equal(await page.locator('.review-result .panel__meta').textContent(), '1 fichier(s) · +1 / \u22121 · modèle llama3.2:3b');
  assert.deepEqual(await page.locator('.review-result__alerts li').allTextContents(), [
    "[warning] eval_exec — x.py : Appel eval/exec — risque d'exécution de code arbitraire.",
  ]);
});

test('switching repository mid-collection reviews nothing of the old one', async () => {
  repoA.write('app.js', 'const a = 2;\n');
  await openReview();
  host.bridge.clear();
  const held = host.bridge.hold('collect_git_diff', (args) => args.repoPath === repoA.dir);
  await card('Modifications en cours').click();
  await held.reached;
  assert.equal(await page.locator('.review-busy').textContent(), "Lecture du diff et analyse par l'IA locale…");
  assert.equal(await card('Modifications en cours').isDisabled(), true);

  await repoSelect().selectOption(repoB.dir);
  assert.equal(await page.locator('.review-busy').count(), 0);
  await held.release();
  // A call after the release returns once the old answer was handled.
  await host.invoke('is_gh_available');
  await page.waitForTimeout(200);
  assert.deepEqual(host.bridge.calls('review_git_diff'), []);
  assert.equal(await page.locator('.review-result').count(), 0);
  await rawToggle().click();
  assert.equal(await page.getByLabel('Collez un diff ici…').inputValue(), '');
  await rawToggle().click();

  // A review already asked is dropped too when the repository changes.
  await repoSelect().selectOption(repoA.dir);
  const review = host.bridge.hold('review_git_diff');
  await card('Modifications en cours').click();
  await review.reached;
  await repoSelect().selectOption(repoB.dir);
  await review.release();
  await host.invoke('is_gh_available');
  await page.waitForTimeout(200);
  assert.equal(await page.locator('.review-result').count(), 0);
  assert.equal(await page.getByRole('alert').count(), 0);
});

test('with the fake gh, a fourth card reviews a pull request by its number', async () => {
  setGh(host, true);
  writeFileSync(host.gh.diff, 'diff --git a/pr.txt b/pr.txt\n--- a/pr.txt\n+++ b/pr.txt\n@@ -1 +1,2 @@\n ligne\n+ajout de la PR\n');
  await openReview();
  await eventually(async () => (await cards()).length === 4, 'quatre cartes');
  assert.deepEqual(await cards(), ['Modifications en cours', 'Prêt à committer', 'Dernier commit', 'Pull Request GitHub']);
  await card('Pull Request GitHub').click();
  assert.equal(await page.locator('.drive-picker h4').textContent(), 'Numéro de Pull Request');
  const field = page.getByPlaceholder('Ex. 42');
  const analyse = page.getByRole('button', { name: 'Analyser la PR' });
  await field.fill('   ');
  assert.equal(await analyse.isDisabled(), true);
  await field.fill('   42');
  host.bridge.clear();
  await analyse.click();
  await page.locator('.review-result').waitFor();
  assert.deepEqual(host.bridge.calls('collect_gh_pr_diff'), [{ repoPath: repoA.dir, prNumber: 42 }]);
  assert.ok(host.gh.calls().includes('pr diff 42 --color never'), host.gh.calls().join('\n'));
  assert.equal(host.bridge.calls('review_git_diff')[0].input.diff, 'diff --git a/pr.txt b/pr.txt\n--- a/pr.txt\n+++ b/pr.txt\n@@ -1 +1,2 @@\n ligne\n+ajout de la PR');
  assert.equal(await page.locator('.drive-picker').count(), 0);
  await card('Pull Request GitHub').click();
  assert.equal(await field.inputValue(), '   42');

  // A number the command refuses is shown as the host's refusal.
  await field.fill('abc');
  await analyse.click();
  await page.getByRole('alert').waitFor();
  assert.deepEqual(host.bridge.calls('collect_gh_pr_diff').at(-1), { repoPath: repoA.dir, prNumber: null });
  assert.equal(await page.locator('.review-result').count(), 0);
  setGh(host, false);
});

test('every review button is enabled again once a review has ended, whatever its source', async () => {
  setGh(host, true);
  writeFileSync(host.gh.diff, 'diff --git a/pr.txt b/pr.txt\n--- a/pr.txt\n+++ b/pr.txt\n@@ -1 +1,2 @@\n ligne\n+ajout\n');
  try {
    await openReview();
    await eventually(async () => (await cards()).length === 4, 'quatre cartes');
    await rawToggle().click();
    const editor = page.getByLabel('Collez un diff ici…');
    const pasted = page.getByRole('button', { name: 'Analyser ce diff' });
    const prField = page.getByPlaceholder('Ex. 42');
    const prButton = page.getByRole('button', { name: 'Analyser la PR' });
    const kinds = [
      {
        name: 'a pull request',
        start: async () => {
          await card('Pull Request GitHub').click();
          await prField.fill('42');
          await prButton.click();
        },
      },
      {
        name: 'a pasted diff',
        start: async () => {
          await editor.fill('diff --git a/x.py b/x.py\n--- a/x.py\n+++ b/x.py\n@@ -1 +1 @@\n-a = 1\n+a = 2');
          await pasted.click();
        },
      },
      { name: 'a repository', start: () => card('Dernier commit').click() },
    ];
    for (const kind of kinds) {
      const held = host.bridge.hold('review_git_diff');
      await kind.start();
      await held.reached;
      assert.equal(await page.locator('.source-card:enabled').count(), 0, `${kind.name} : cartes actives pendant la revue`);
      assert.equal(await pasted.isDisabled(), true, kind.name);
      await held.release();
      await page.locator('.review-result').waitFor();
      await eventually(
        async () => (await page.locator('.source-card:disabled').count()) === 0 && (await pasted.isEnabled()),
        `${kind.name} : boutons de revue actifs après la revue`,
        10000,
      );
      assert.equal(await page.locator('.review-busy').count(), 0, kind.name);
      // The pull request's own button too, its number still filled in.
      await card('Pull Request GitHub').click();
      assert.equal(await prButton.isEnabled(), true, kind.name);
      await page.getByRole('button', { name: 'Annuler' }).click();
    }
  } finally {
    setGh(host, false);
  }
});

test('no repository linked: only the introduction and the empty block', async () => {
  host.bridge.rewrite('list_git_repos', (reply) => ({ ...reply, value: [] }));
  try {
    await host.openTab('Revue code');
    await page.locator('.review-empty').waitFor();
    assert.equal(
      await page.locator('.review-empty').textContent(),
      "Aucun dépôt Git détecté. Dans l'onglet Base de données IA, liez un dossier de projet avec un dossier .git (carte « Dépôt Git »).",
    );
    assert.equal(await page.locator('.source-card, .context-advanced-toggle, select').count(), 0);
    assert.equal(
      await page.locator('.review-intro__lead').textContent(),
      "À quoi ça sert ? Avant de committer ou d'ouvrir une Pull Request, l'IA locale relit vos changements comme un collègue développeur : bugs possibles, risques de sécurité, qualité du code.",
    );
  } finally {
    host.bridge.rewrite('list_git_repos', null);
  }
});
