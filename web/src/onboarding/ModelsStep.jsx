import { useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge.js';
import { useBusyActions } from '../useBusyActions.js';
import { compatibilityLabel, modelCatalog, rateCompatibility } from '../models.js';
import { QuantizationAdviceNote, useQuantizationAdvice } from '../QuantizationAdvice.jsx';
import { DEFAULT_MODEL, gpuLabel, selectionSummary, toggleModel } from './steps.js';

async function loadModelSettings() {
  try {
    const settings = await invoke('get_host_settings', {});
    const layout = await invoke('get_host_data_layout', {});
    return { folder: layout?.modelsDir || settings?.modelsDir || '', settings };
  } catch {
    try {
      const layout = await invoke('get_host_data_layout', {});
      return { folder: layout?.modelsDir || '', settings: null };
    } catch {
      return { folder: '', settings: null };
    }
  }
}

function ModelCard({ entry, ram, selected, isDefault, showAdvice, advice, onToggle, onDefault }) {
  const rating = rateCompatibility(entry, ram);
  return (
    <li>
      <label className={selected ? 'model-card model-card--selected' : 'model-card'}>
        <div className="model-card__head">
          {/* The whole card toggles the box, but the box is named by the model alone. */}
          <input type="checkbox" aria-label={entry.name} checked={selected} onChange={() => onToggle(entry.id)} />
          <div className="model-card__title">
            <strong>{entry.name}</strong>
            <span className="model-card__meta">
              {`~${String(entry.sizeGb)} Go · ${String(entry.ramGb)} Go RAM min. · `}
              <span className={`compat compat--${rating}`}>{compatibilityLabel(rating)}</span>
            </span>
          </div>
          {selected && (
            <button
              type="button"
              className={isDefault ? 'btn-ghost model-card__default model-card__default--on' : 'btn-ghost model-card__default'}
              aria-pressed={isDefault}
              onClick={(e) => {
                // A press on the button is not a press on the card.
                e.preventDefault();
                e.stopPropagation();
                onDefault(entry.id);
              }}
            >
              {isDefault ? 'Par défaut' : 'Définir par défaut'}
            </button>
          )}
        </div>
        <p className="model-card__desc">{entry.description}</p>
        <div className="model-card__tags">
          {entry.tags.map((tag) => (
            <span className="model-tag" key={tag}>
              {tag}
            </span>
          ))}
        </div>
        <p className="model-card__best">
          <span className="model-card__best-label">Idéal pour :</span>
          {` ${entry.bestFor.join(' · ')}`}
        </p>
        {selected && showAdvice && <QuantizationAdviceNote advice={advice.advice} loading={advice.loading} />}
      </label>
    </li>
  );
}

export default function ModelsStep({ onContinue, error, headingRef }) {
  const [folder, setFolder] = useState('');
  const [choice, setChoice] = useState({ selected: [DEFAULT_MODEL], defaultModel: DEFAULT_MODEL, adviceModel: null });
  const [ownError, setOwnError] = useState(null);
  const [ram, setRam] = useState(8);
  const [gpu, setGpu] = useState(null);
  const [hideUnfit, setHideUnfit] = useState(false);
  const [busy, setBusy] = useState(false);
  const actions = useBusyActions();
  const advice = useQuantizationAdvice(choice.adviceModel);

  // A choice the user made before the stored one was read is kept: the read
  // only fills in what nobody has touched yet.
  const chosenByHand = useRef(false);

  useEffect(() => {
    let live = true;
    loadModelSettings().then(({ folder: loaded, settings }) => {
      if (!live) return;
      setFolder(typeof loaded === 'string' ? loaded : '');
      if (!chosenByHand.current && settings && Array.isArray(settings.selectedModels)) {
        setChoice((c) => ({
          ...c,
          selected: settings.selectedModels.filter((m) => typeof m === 'string'),
          defaultModel: typeof settings.defaultModel === 'string' ? settings.defaultModel : c.defaultModel,
        }));
      }
    });
    invoke('get_hardware_info', {}).then(
      (hardware) => {
        if (!live) return;
        if (typeof hardware?.totalRamGb === 'number') setRam(hardware.totalRamGb);
        setGpu(gpuLabel(hardware));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const toggle = (id) => {
    chosenByHand.current = true;
    setChoice((c) => toggleModel(c, id));
  };
  const makeDefault = (id) => {
    chosenByHand.current = true;
    setChoice((c) => ({ ...c, defaultModel: id }));
  };

  const install = async () => {
    setOwnError(null);
    const { selected, defaultModel } = choice;
    if (selected.length === 0) {
      setOwnError('Sélectionnez au moins un modèle.');
      return;
    }
    if (!selected.includes(defaultModel)) {
      setOwnError('Le modèle par défaut doit être coché.');
      return;
    }
    const chosen = { modelsDir: folder.trim(), selectedModels: [...selected], defaultModel };
    setBusy(true);
    try {
      const settings = await invoke('get_host_settings', {});
      await invoke('save_host_settings', { settings: { ...settings, ...chosen } });
    } catch (failure) {
      setOwnError(String(failure));
      setBusy(false);
      return;
    }
    setBusy(false);
    onContinue(chosen);
  };

  const shownEntries = modelCatalog.filter(
    (entry) => !hideUnfit || rateCompatibility(entry, ram) !== 'not_recommended',
  );
  const shown = ownError ?? error;
  return (
    <div className="models-step">
      <h1 ref={headingRef} tabIndex={-1}>
        Choisir vos modèles
      </h1>
      <p className="muted" style={{ fontSize: 14 }}>
        Sélectionnez les modèles à télécharger et l'emplacement de stockage sur votre disque.
      </p>
      {gpu && (
        <p className="muted" style={{ fontSize: 13 }}>
          {'GPU détecté : '}
          <span className="gpu-badge gpu-badge--discrete">{gpu}</span>
        </p>
      )}
      <p className="muted path-hint" style={{ marginTop: 12 }}>
        {'Modèles IA : '}
        <code className="inline-code">{folder || '…'}</code>
        <br />
        Défini à l'étape précédente dans votre dossier de données.
      </p>
      <label className="filter-toggle">
        <input type="checkbox" checked={hideUnfit} onChange={(e) => setHideUnfit(e.target.checked)} />
        {`Masquer les modèles non recommandés pour ${String(ram)} Go RAM`}
      </label>
      <ul className="model-list">
        {shownEntries.map((entry) => (
          <ModelCard
            key={entry.id}
            entry={entry}
            ram={ram}
            selected={choice.selected.includes(entry.id)}
            isDefault={choice.defaultModel === entry.id}
            showAdvice={choice.adviceModel === entry.id}
            advice={advice}
            onToggle={toggle}
            onDefault={makeDefault}
          />
        ))}
      </ul>
      <p className="muted selection-summary">{selectionSummary(choice.selected)}</p>
      <button
        type="button"
        className="btn-primary btn-block"
        style={{ marginTop: 12 }}
        disabled={busy || actions.busy('save') || choice.selected.length === 0}
        onClick={(event) => actions.run('save', event, install)}
      >
        Installer et télécharger
      </button>
      {shown && (
        <p className="error-banner" role="alert">
          {shown}
        </p>
      )}
    </div>
  );
}
