import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, openDialog } from '../bridge.js';
import { previewLayout } from './steps.js';
import { useBusyActions } from '../useBusyActions.js';
import { useTypedField } from '../typedField.js';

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
  // The folder is a typed field (see typedField.js); the preview follows its text.
  const folderField = useTypedField('');
  const [filled, setFilled] = useState(false);
  const [preview, setPreview] = useState(null);
  const [ownError, setOwnError] = useState(null);
  const [busy, setBusy] = useState(false);
  const actions = useBusyActions();
  // Set at the first letter typed: the stored folder, read late, never replaces it.
  const typed = useRef(false);

  const show = useCallback((text) => {
    setFilled(text.trim() !== '');
    setPreview(previewLayout(text));
  }, []);

  const put = useCallback(
    (text) => {
      folderField.put(text);
      show(text);
    },
    [folderField, show],
  );

  useEffect(() => {
    let live = true;
    loadFolder().then((loaded) => {
      if (!live || typed.current) return;
      put(typeof loaded === 'string' ? loaded : '');
    });
    return () => {
      live = false;
    };
  }, [put]);

  const browse = async () => {
    const options = { directory: true, multiple: false, title: 'Choisir le dossier de données Tolvaranix' };
    const current = folderField.read();
    if (current !== '') options.defaultPath = current;
    try {
      const picked = await openDialog(options);
      if (typeof picked !== 'string') return;
      put(picked);
    } catch {
      // A picker that fails changes nothing.
    }
  };

  const proceed = async () => {
    setOwnError(null);
    const dataDir = (await folderField.settled()).trim();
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
          ref={folderField.ref}
          placeholder={PLACEHOLDER}
          onInput={(e) => {
            typed.current = true;
            show(e.currentTarget.value);
          }}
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
        disabled={busy || actions.busy('save') || !filled}
        onMouseDown={folderField.keepFocus}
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
