import { useEffect, useState } from 'react';
import { invoke, openDialog } from '../bridge.js';
import { previewLayout } from './steps.js';
import { useBusyActions } from '../useBusyActions.js';

const PLACEHOLDER = '/media/disque ou /home/vous/Tolvaranix';

const LINES = [
  ['Modèles IA', 'modelsDir'],
  ['Contexte & base', 'contextDir'],
  ['Créations', 'creativesDir'],
  ['Activité clients', 'activityDir'],
];

async function loadFolder() {
  try {
    const settings = await invoke('get_host_settings', {});
    const fallback = await invoke('get_default_data_dir', {});
    const stored = typeof settings?.dataDir === 'string' ? settings.dataDir.trim() : '';
    return stored || fallback;
  } catch {
    try {
      return await invoke('get_default_data_dir', {});
    } catch {
      return '';
    }
  }
}

export default function StorageStep({ onContinue, error, headingRef }) {
  const [folder, setFolder] = useState('');
  const [preview, setPreview] = useState(null);
  const [ownError, setOwnError] = useState(null);
  const [busy, setBusy] = useState(false);
  const actions = useBusyActions();

  useEffect(() => {
    let live = true;
    loadFolder().then((loaded) => {
      if (!live) return;
      const text = typeof loaded === 'string' ? loaded : '';
      setFolder(text);
      setPreview(previewLayout(text));
    });
    return () => {
      live = false;
    };
  }, []);

  const browse = async () => {
    const options = { directory: true, multiple: false, title: 'Choisir le dossier de données Tolvaranix' };
    if (folder !== '') options.defaultPath = folder;
    try {
      const picked = await openDialog(options);
      if (typeof picked !== 'string') return;
      setFolder(picked);
      setPreview(previewLayout(picked));
    } catch {
      // A picker that fails changes nothing.
    }
  };

  const proceed = async () => {
    setOwnError(null);
    const dataDir = folder.trim();
    if (!dataDir) {
      setOwnError('Choisissez un dossier ou un disque.');
      return;
    }
    setBusy(true);
    try {
      await invoke('save_host_data_dir', { dataDir });
      const layout = await invoke('get_host_data_layout', {});
      setPreview(layout);
      setBusy(false);
      onContinue();
    } catch (failure) {
      setOwnError(String(failure));
      setBusy(false);
    }
  };

  const shown = ownError ?? error;
  return (
    <div className="storage-step">
      <h1 ref={headingRef} tabIndex={-1}>
        Dossier de données
      </h1>
      <p className="muted" style={{ fontSize: 14 }}>
        {
          "Choisissez où le Host stocke tout : modèles IA, contexte, historique des conversations, activité des clients et créations générées. Un disque entier ou un simple dossier convient — si vous choisissez la racine d'un disque, un sous-dossier "
        }
        <code className="inline-code">Tolvaranix-Host</code>
        {' sera créé.'}
      </p>
      <label className="field-label" htmlFor="storage-folder" style={{ marginTop: 16 }}>
        Emplacement principal
      </label>
      <div className="path-row">
        <input
          id="storage-folder"
          type="text"
          value={folder}
          placeholder={PLACEHOLDER}
          onChange={(e) => setFolder(e.target.value)}
          spellCheck={false}
        />
        <button type="button" className="btn-secondary" onClick={browse}>
          Parcourir…
        </button>
      </div>
      {preview && (
        <ul className="storage-layout muted" style={{ fontSize: 13, marginTop: 12 }}>
          {LINES.map(([label, key]) => (
            <li key={key}>
              <strong>{label}</strong>
              {' — '}
              {String(preview[key] ?? '')}
            </li>
          ))}
        </ul>
      )}
      <button
        type="button"
        className="btn-primary btn-block"
        style={{ marginTop: 16 }}
        disabled={busy || actions.busy('save') || folder.trim() === ''}
        onClick={(event) => actions.run('save', event, proceed)}
      >
        {busy ? 'Préparation…' : 'Continuer'}
      </button>
      {shown && (
        <p className="error-banner" role="alert">
          {shown}
        </p>
      )}
    </div>
  );
}
