import { useCallback, useEffect, useId, useMemo, useState } from 'react';
import { invoke, shortenPath } from '../bridge.js';
import { createLatestRequest } from '../requests.js';
import {
  EMPTY_DIFF_TEXT,
  REPO_LABEL_LIMIT,
  createReviewRuns,
  failureText,
  readPrNumber,
  visibleSources,
} from '../review.js';
import ReviewResult from './review/ReviewResult.jsx';
import { Icon } from '../Icon.jsx';
import { useTypedField } from '../typedField.js';

export default function ReviewView() {
  const [repositories, setRepositories] = useState([]);
  const [selected, setSelected] = useState('');
  // The pasted diff and the pull request's number are typed fields (see
  // typedField.js): their buttons read them once their keys have stopped.
  const diffField = useTypedField('');
  const [diffFilled, setDiffFilled] = useState(false);
  const prField = useTypedField('');
  const [prFilled, setPrFilled] = useState(false);
  const [ghAvailable, setGhAvailable] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [result, setResult] = useState(null);
  const [rawShown, setRawShown] = useState(false);
  const [prShown, setPrShown] = useState(false);
  const [loaded, setLoaded] = useState(false);

  const repoRequests = useMemo(() => createLatestRequest(), []);
  const ghRequests = useMemo(() => createLatestRequest(), []);
  const runs = useMemo(() => createReviewRuns(), []);
  const ids = useId();

  const showDiff = (text) => {
    diffField.put(text);
    setDiffFilled(text.trim() !== '');
  };

  useEffect(
    () => () => {
      repoRequests.drop();
      ghRequests.drop();
      runs.drop();
    },
    [repoRequests, ghRequests, runs],
  );

  const loadRepositories = useCallback(() => {
    repoRequests.run(
      () => invoke('list_git_repos'),
      (list) => {
        const repos = Array.isArray(list) ? list : [];
        setRepositories(repos);
        setSelected((current) => (current === '' && repos.length > 0 ? repos[0].path : current));
        setLoaded(true);
      },
      (failure) => {
        setError(failureText(failure));
        setLoaded(true);
      },
    );
  }, [repoRequests]);

  // On creation and at every change of repository, the GitHub tool is probed again.
  useEffect(() => {
    loadRepositories();
    ghRequests.run(
      () => invoke('is_gh_available'),
      (available) => setGhAvailable(available === true),
      () => setGhAvailable(false),
    );
  }, [selected, loadRepositories, ghRequests]);

  const chooseRepository = (path) => {
    if (path === selected) return;
    // What was collected or asked on the other repository is dropped.
    runs.drop();
    setBusy(false);
    setSelected(path);
    setResult(null);
    showDiff('');
  };

  // Reviews `text`, trimmed, with the repository the run started on.
  const review = async (run, text) => {
    const trimmed = text.trim();
    if (trimmed === '') {
      setError(EMPTY_DIFF_TEXT);
      return;
    }
    setError(null);
    setResult(null);
    setBusy(true);
    try {
      const answer = await invoke('review_git_diff', { input: { diff: trimmed, repoPath: run.repoPath } });
      if (run.live()) setResult(answer ?? null);
    } catch (failure) {
      if (run.live()) setError(failureText(failure));
    }
  };

  // The whole road of a card: collect, then review what came; busy
  // throughout. `collected` runs once the collection settled, either way.
  const collectAndReview = async (collect, collected = () => {}) => {
    const run = runs.start(selected);
    setError(null);
    setResult(null);
    setBusy(true);
    try {
      let text;
      try {
        text = await collect(run.repoPath);
      } catch (failure) {
        if (run.live()) {
          collected();
          setError(failureText(failure));
        }
        return;
      }
      if (!run.live()) return;
      collected();
      const diffText = typeof text === 'string' ? text : '';
      showDiff(diffText);
      await review(run, diffText);
    } finally {
      if (run.live()) setBusy(false);
    }
  };

  const chooseSource = (source) => {
    if (source.mode === null) {
      setPrShown(true);
      return;
    }
    setPrShown(false);
    collectAndReview((repoPath) => invoke('collect_git_diff', { repoPath, mode: source.mode }));
  };

  const analysePullRequest = () => {
    collectAndReview(
      async (repoPath) => {
        const number = readPrNumber(await prField.settled());
        return invoke('collect_gh_pr_diff', { repoPath, prNumber: number });
      },
      () => setPrShown(false),
    );
  };

  const analysePasted = async () => {
    const run = runs.start(selected);
    setBusy(true);
    try {
      const text = await diffField.settled();
      if (run.live()) await review(run, text);
    } finally {
      if (run.live()) setBusy(false);
    }
  };

  const sources = visibleSources(ghAvailable);
  const selectId = `${ids}-repo`;

  return (
    <section className="panel" aria-label="Revue de code">
      <div className="panel__head">
        <h2>Revue de code</h2>
        <button type="button" className="btn-ghost" onClick={loadRepositories}>
          Actualiser
        </button>
      </div>

      <div className="review-intro">
        <p className="review-intro__lead">
          <strong>À quoi ça sert ?</strong>
          {
            " Avant de committer ou d'ouvrir une Pull Request, l'IA locale relit vos changements comme un collègue développeur : bugs possibles, risques de sécurité, qualité du code."
          }
        </p>
        <ul className="review-intro__points muted">
          <li>Tout reste sur votre PC — le diff n'est pas envoyé au cloud</li>
          <li>Fonctionne sur vos dépôts Git déjà liés dans Base de données IA</li>
          <li>Résultat en français : résumé, sécurité, recommandations</li>
        </ul>
      </div>

      {repositories.length === 0 ? (
        loaded && (
          <div className="review-empty">
            <p>
              {"Aucun dépôt Git détecté. Dans l'onglet"}{' '}
              <strong>Base de données IA</strong>
              {', liez un dossier de projet avec un dossier'}{' '}
              <code className="inline-code">.git</code>
              {' (carte « Dépôt Git »).'}
            </p>
          </div>
        )
      ) : (
        <>
          <label className="field-label" htmlFor={selectId}>
            Projet à analyser
          </label>
          <select
            id={selectId}
            className="field__input review-repo"
            value={selected}
            onChange={(event) => chooseRepository(event.target.value)}
          >
            {/* A refresh that no longer lists the selection keeps it, and shows it. */}
            {!repositories.some((repo) => repo.path === selected) && selected !== '' && (
              <option value={selected}>{shortenPath(selected, REPO_LABEL_LIMIT)}</option>
            )}
            {repositories.map((repo) => (
              <option key={repo.linkId ?? repo.path} value={repo.path}>
                {shortenPath(String(repo.path), REPO_LABEL_LIMIT)}
              </option>
            ))}
          </select>

          <div className="source-picker">
            <h3>Que voulez-vous faire relire ?</h3>
            <p className="muted source-picker__lead">Choisissez une source — l'analyse démarre automatiquement.</p>
            <div className="source-picker__grid">
              {sources.map((source) => (
                <button
                  key={source.id}
                  type="button"
                  className="source-card"
                  disabled={busy}
                  onClick={() => chooseSource(source)}
                >
                  <span className="source-card__icon" aria-hidden="true">
                    <Icon glyph={source.icon} />
                  </span>
                  <strong>{source.title}</strong>
                  <span className="muted">{source.hint}</span>
                </button>
              ))}
            </div>
          </div>

          {prShown && (
            <div className="drive-picker">
              <h4>Numéro de Pull Request</h4>
              <div className="context-create">
                <input
                  type="text"
                  inputMode="numeric"
                  className="review-pr-number"
                  placeholder="Ex. 42"
                  aria-label="Ex. 42"
                  ref={prField.ref}
                  onInput={(event) => setPrFilled(event.currentTarget.value.trim() !== '')}
                />
                <button
                  type="button"
                  className="btn-primary"
                  disabled={busy || !prFilled}
                  onMouseDown={prField.keepFocus}
                  onClick={analysePullRequest}
                >
                  Analyser la PR
                </button>
                <button type="button" className="btn-ghost" onClick={() => setPrShown(false)}>
                  Annuler
                </button>
              </div>
            </div>
          )}

          {busy && <p className="muted review-busy">Lecture du diff et analyse par l'IA locale…</p>}

          <button
            type="button"
            className="btn-ghost context-advanced-toggle"
            aria-expanded={rawShown}
            onClick={() => setRawShown((shown) => !shown)}
          >
            {rawShown ? 'Masquer le diff brut' : 'Voir ou coller un diff manuellement'}
          </button>

          {rawShown && (
            <div className="context-advanced">
              <p className="muted">
                Pour une review hors Git : collez un diff unified (format patch) puis lancez l'analyse.
              </p>
              <textarea
                className="context-instruction"
                rows={8}
                placeholder="Collez un diff ici…"
                aria-label="Collez un diff ici…"
                ref={diffField.ref}
                onInput={(event) => setDiffFilled(event.currentTarget.value.trim() !== '')}
              />
              <button
                type="button"
                className="btn-secondary"
                disabled={busy || !diffFilled}
                onMouseDown={diffField.keepFocus}
                onClick={analysePasted}
              >
                Analyser ce diff
              </button>
            </div>
          )}
        </>
      )}

      {error !== null && (
        <p className="error-banner review-error" role="alert">
          {error}
        </p>
      )}

      {result && <ReviewResult result={result} />}
    </section>
  );
}
