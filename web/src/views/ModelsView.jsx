import { useEffect, useId, useRef, useState } from 'react';
import { errorText, invoke, subscribe } from '../bridge.js';
import { pageConfig } from '../config.js';
import {
  compatibilityLabel,
  isModelInstalled,
  loadPublicModelList,
  rateCompatibility,
  searchPublicModels,
} from '../models.js';
import { ensureModelServer } from '../preparation.js';
import { QuantizationAdviceNote, useQuantizationAdvice } from '../QuantizationAdvice.jsx';
import { updateHostSettings } from '../requests.js';
import { useBusyActions } from '../useBusyActions.js';
import { useTypedField } from '../typedField.js';
import {
  CATEGORY_FILTERS,
  FALLBACK_NONE_LABEL,
  HIT_LIMIT,
  catalogFor,
  deleteQuestion,
  fallbackChoices,
  hardwareLine,
  isPullReported,
  ramOf,
  withDefaultModel,
  withFallback,
} from './models/modelsModel.js';

const failureText = (failure) => (failure instanceof Error ? failure.message : String(failure));

// The "Modèles" tab: hardware, fallback model, catalogue, public list search,
// downloads, deletion and the default model.
export default function ModelsView({ installedModels = [], defaultModel, onDefaultChanged }) {
  const [hardware, setHardware] = useState(null);
  const [filter, setFilter] = useState('all');
  const [query, setQuery] = useState('');
  const [publicList, setPublicList] = useState([]);
  const [pulling, setPulling] = useState(null);
  const [progress, setProgress] = useState(null);
  // A failure shows beside the control that started it: {at, text}.
  const [error, setErrorAt] = useState(null);
  const [changing, setChanging] = useState(null);
  // A typed field (see typedField.js): its "Télécharger" reads it once its
  // keys have stopped; `customName` only follows it for the advice and the button.
  const customField = useTypedField('');
  const [customName, setCustomName] = useState('');
  const [fallback, setFallback] = useState('');
  const [adviceTarget, setAdviceTarget] = useState(null);
  const advice = useQuantizationAdvice(adviceTarget);

  const alive = useRef(false);
  // The fallback as the host last stored it: the selector goes back to it
  // when a save fails.
  const storedFallback = useRef('');
  // "download" (one pull at a time) and "model" (a delete or a new default),
  // each busy until the host's status after the answer is shown.
  const actions = useBusyActions();
  const ids = useId();
  const setError = (text, at) => setErrorAt(text === null ? null : { at, text });

  useEffect(() => {
    alive.current = true;
    invoke('get_hardware_info', {}).then(
      (info) => alive.current && info && typeof info === 'object' && setHardware(info),
      () => {},
    );
    loadPublicModelList({ registryUrl: pageConfig().modelRegistryUrl }).then((list) => {
      if (alive.current) setPublicList(list);
    });
    invoke('get_host_settings', {}).then(
      (settings) => {
        if (!alive.current) return;
        const stored = typeof settings?.fallbackModel === 'string' ? settings.fallbackModel : '';
        storedFallback.current = stored;
        setFallback(stored);
      },
      () => {},
    );
    const unsubscribe = subscribe('ollama-progress', (event) => {
      if (alive.current && event?.payload && typeof event.payload === 'object') setProgress(event.payload);
    });
    return () => {
      alive.current = false;
      unsubscribe();
    };
  }, []);

  // The host's status asked again; settles once it is shown.
  const statusAfter = async () => {
    if (alive.current && onDefaultChanged) await onDefaultChanged();
  };

  // `at` names the control: a catalogue entry's id, "hit:" + a name, "custom".
  const pull = async (name, at) => {
    setError(null);
    setAdviceTarget(name);
    setPulling(name);
    try {
      await ensureModelServer([name]);
      await invoke('pull_model', { model: name });
      await statusAfter();
    } catch (failure) {
      if (alive.current) setError(errorText(failure), at);
    } finally {
      if (alive.current) {
        setPulling(null);
        setProgress(null);
      }
    }
  };

  const download = (name, event, at = name) => actions.run('download', event, () => pull(name, at));

  const downloadCustom = (event) =>
    actions.run('download', event, async () => {
      const name = (await customField.settled()).trim();
      if (name !== '') await pull(name, 'custom');
    });

  // One change of an installed model at a time; its buttons are busy until
  // the status after the answer is shown. `ask` (a confirmation) runs first.
  const changeModel = (id, event, request, ask = () => true) =>
    actions.run('model', event, async () => {
      if (!ask()) return;
      setChanging(id);
      setError(null);
      try {
        await request();
        await statusAfter();
      } catch (failure) {
        if (alive.current) setError(failureText(failure), id);
      } finally {
        if (alive.current) setChanging(null);
      }
    });

  const remove = (id, event) =>
    changeModel(id, event, () => invoke('delete_ollama_model', { model: id }), () => window.confirm(deleteQuestion(id)));

  const makeDefault = (id, event) =>
    changeModel(id, event, () => updateHostSettings((settings) => withDefaultModel(settings, id)));

  const chooseFallback = async (choice) => {
    setFallback(choice);
    setError(null);
    try {
      await updateHostSettings((settings) => withFallback(settings, choice));
      storedFallback.current = choice.trim();
    } catch (failure) {
      if (!alive.current) return;
      setError(failureText(failure), 'fallback');
      setFallback(storedFallback.current);
    }
  };

  const onCustomChange = (text) => {
    setCustomName(text);
    setAdviceTarget(text.trim() ? text.trim() : null);
  };

  const ram = ramOf(hardware);
  const choices = fallbackChoices(installedModels, defaultModel);
  const trimmedQuery = query.trim();
  const hits = trimmedQuery ? searchPublicModels(query, publicList, HIT_LIMIT) : [];
  const customTrimmed = customName.trim();
  const busy = pulling !== null || actions.busy('download');
  // A pull of that name reported by the host from elsewhere also holds its button.
  const held = (name) => busy || isPullReported(progress, name);
  const hw = hardware ? hardwareLine(hardware) : null;
  const fallbackId = `${ids}-fallback-model`;

  return (
    <section className="panel">
      <div className="panel__head">
        <h2>Gérer les modèles</h2>
      </div>

      {hw && (
        <p className="muted panel__meta">
          {hw.text}
          {hw.badges.length > 0 && ' · '}
          {hw.badges.map((badge, i) => (
            <span key={i} className={badge.className} title={badge.title}>
              {badge.text}
            </span>
          ))}
        </p>
      )}

      {choices.length > 0 && (
        <div className="field-row">
          <label className="field-label" htmlFor={fallbackId}>
            Modèle secours
          </label>
          <select
            id={fallbackId}
            className="model-search"
            value={fallback}
            onChange={(event) => chooseFallback(event.target.value)}
          >
            <option value="">{FALLBACK_NONE_LABEL}</option>
            {choices.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </select>
          <p className="muted path-hint">
            Utilisé automatiquement si le modèle demandé est absent ou met plus de 45 s à répondre.
          </p>
          <ErrorAt error={error} at="fallback" />
        </div>
      )}

      <div className="model-filters" role="group" aria-label="Catégories">
        {CATEGORY_FILTERS.map((chip) => (
          <button
            key={chip.key}
            type="button"
            className={chip.key === filter ? 'chip-filter chip-filter--active' : 'chip-filter'}
            aria-pressed={chip.key === filter}
            onClick={() => setFilter(chip.key)}
          >
            {chip.label}
          </button>
        ))}
      </div>

      <input
        type="search"
        className="model-search"
        placeholder="Rechercher dans le catalogue Ollama…"
        aria-label="Rechercher dans le catalogue Ollama…"
        value={query}
        onChange={(event) => setQuery(event.target.value)}
      />

      {hits.length > 0 && (
        <ul className="registry-hits">
          {hits.map((hit, i) => (
            <li key={`${i}-${hit.name}`} className="registry-hits__item">
              <span className="registry-hits__name">{hit.name}</span>
              <button
                type="button"
                className="btn-ghost"
                disabled={held(hit.name)}
                onFocus={() => setAdviceTarget(hit.name)}
                onClick={(event) => download(hit.name, event, `hit:${hit.name}`)}
              >
                {pulling === hit.name ? '…' : 'Télécharger'}
              </button>
              <ErrorAt error={error} at={`hit:${hit.name}`} />
            </li>
          ))}
        </ul>
      )}

      <ul className="model-catalog">
        {catalogFor(filter).map((entry) => {
          const rating = rateCompatibility(entry, ram);
          const installed = isModelInstalled(entry.id, installedModels);
          return (
            <li key={entry.id} className="model-catalog__item" data-model={entry.id}>
              <div className="model-catalog__main">
                <strong>{entry.name}</strong>
                <span className={`compat compat--${rating}`}>{compatibilityLabel(rating)}</span>
                {installed && <span className="model-chip__tag">installé</span>}
                {defaultModel === entry.id && <span className="model-chip__tag">défaut</span>}
              </div>
              <p className="muted">{entry.description}</p>
              <div className="model-catalog__actions">
                {installed ? (
                  <>
                    <button
                      type="button"
                      className="btn-ghost"
                      disabled={actions.busy('model')}
                      onClick={(event) => makeDefault(entry.id, event)}
                    >
                      Définir par défaut
                    </button>
                    <button
                      type="button"
                      className="btn-ghost"
                      disabled={actions.busy('model')}
                      aria-busy={changing === entry.id}
                      onClick={(event) => remove(entry.id, event)}
                    >
                      Supprimer
                    </button>
                  </>
                ) : (
                  <button
                    type="button"
                    className="btn-secondary"
                    disabled={held(entry.id)}
                    onFocus={() => setAdviceTarget(entry.id)}
                    onClick={(event) => download(entry.id, event)}
                  >
                    {pulling === entry.id ? 'Téléchargement…' : 'Télécharger'}
                  </button>
                )}
              </div>
              <ErrorAt error={error} at={entry.id} />
              {/* Under the button its focus asks the advice for: a note drawn
                  above it would move the button between press and release. */}
              {!installed && adviceTarget === entry.id && (
                <QuantizationAdviceNote advice={advice.advice} loading={advice.loading} />
              )}
            </li>
          );
        })}
      </ul>

      <div className="custom-pull">
        <input
          type="text"
          placeholder="Nom Ollama personnalisé (ex. llama3.2:3b)"
          aria-label="Nom Ollama personnalisé (ex. llama3.2:3b)"
          ref={customField.ref}
          onInput={(event) => onCustomChange(event.currentTarget.value)}
        />
        <button
          type="button"
          className="btn-secondary"
          disabled={customTrimmed === '' || held(customTrimmed)}
          onMouseDown={customField.keepFocus}
          onClick={downloadCustom}
        >
          Télécharger
        </button>
      </div>
      <ErrorAt error={error} at="custom" />
      {customTrimmed !== '' && <QuantizationAdviceNote advice={advice.advice} loading={advice.loading} />}

      {busy && progress && typeof progress.message === 'string' && (
        <p className="muted pull-progress" role="status">
          {progress.message}
        </p>
      )}

    </section>
  );
}

function ErrorAt({ error, at }) {
  if (error === null || error.at !== at) return null;
  return (
    <p className="error-line" role="alert">
      {error.text}
    </p>
  );
}
