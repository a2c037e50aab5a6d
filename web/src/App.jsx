import { useCallback, useEffect, useRef, useState } from 'react';
import BrandMark from './BrandMark.jsx';
import { errorText, invoke, subscribe } from './bridge.js';
import { pageConfig } from './config.js';
import Dashboard from './dashboard/Dashboard.jsx';
import ModelsStep from './onboarding/ModelsStep.jsx';
import PairingStep from './onboarding/PairingStep.jsx';
import StorageStep from './onboarding/StorageStep.jsx';
import PreparationPanel from './PreparationPanel.jsx';
import { appendActivity, READY_PROGRESS, runPreparation, START_PROGRESS } from './preparation.js';
import { useBusyActions } from './useBusyActions.js';
import { useTypedField } from './typedField.js';

export const STEPS = ['welcome', 'storage', 'models', 'ollama', 'pairing', 'online'];
const BANNER_STEPS = new Set(['welcome', 'ollama', 'pairing']);
// The host's kinds for a keyring that could not be read now (locked or
// silent): the PC may well be paired, its pairing is in there.
const KEYRING_KINDS = new Set(['locked', 'timed_out']);
const keyringFailed = (failure) =>
  failure != null && typeof failure === 'object' && KEYRING_KINDS.has(failure.kind);
const upperCase = (text) => text.toUpperCase();

function Welcome({ onStart, headingRef }) {
  return (
    <div className="welcome">
      <BrandMark className="welcome__brand" />
      <h1 className="welcome__title" ref={headingRef} tabIndex={-1}>
        Bienvenue
      </h1>
      <p className="muted welcome__lead">
        Configurons votre IA locale en quelques minutes — stockage, modèles et liaison à votre compte.
      </p>
      <button type="button" className="btn-primary welcome__cta" onClick={onStart}>
        Commencer
      </button>
    </div>
  );
}

// The page's root: the launch check, the onboarding steps, then the dashboard.
export default function App() {
  const [step, setShownStep] = useState('welcome');
  // The step as last set, read by work that ends after other changes.
  const stepNow = useRef('welcome');
  const setStep = useCallback((next) => {
    stepNow.current = next;
    setShownStep(next);
  }, []);
  const [error, setError] = useState(null);
  const [progress, setProgress] = useState(null);
  const [ollamaStatus, setOllamaStatus] = useState(null);
  const [activityLog, setActivityLog] = useState([]);
  const [chosen, setChosen] = useState(null);
  // The pairing step's fields, kept here across its screens (see typedField.js).
  const codeField = useTypedField('', { shape: upperCase });
  const nameField = useTypedField('Mon PC');
  const [preparing, setPreparing] = useState(false);
  const [run, setRun] = useState(null);
  const preparingNow = useRef(false);
  // "pair": busy from the click until the pairing's answer is applied.
  const actions = useBusyActions();
  const headingRef = useRef(null);
  const firstStep = useRef(true);
  // The keyring's text while it cannot be read (the dashboard stays shown).
  const [keyring, setShownKeyring] = useState(null);
  const keyringNow = useRef(null);
  const setKeyring = useCallback((text) => {
    keyringNow.current = text;
    setShownKeyring(text);
  }, []);
  // A new dashboard once the keyring is read again: its lists load afresh.
  const [dashboardRun, setDashboardRun] = useState(0);

  // A stored pairing opens the dashboard, whatever step is shown; a keyring
  // that cannot be read keeps it with the keyring's state, never the welcome.
  const checkPairing = useCallback(
    async (live = () => true) => {
      let credentials;
      try {
        credentials = await invoke('get_credentials', {});
      } catch (failure) {
        if (!live() || !keyringFailed(failure)) return;
        setKeyring(errorText(failure));
        setStep('online');
        return;
      }
      if (!live()) return;
      if (credentials == null) {
        // The keyring answered: nothing is stored after all.
        if (stepNow.current === 'online') setStep('welcome');
        setKeyring(null);
        return;
      }
      if (keyringNow.current !== null) setDashboardRun((n) => n + 1);
      setKeyring(null);
      setStep('online');
      try {
        await invoke('start_background_services', {});
      } catch {
        // The dashboard shows the services' state itself.
      }
    },
    [setStep, setKeyring],
  );

  useEffect(() => {
    let live = true;
    checkPairing(() => live);
    return () => {
      live = false;
    };
  }, [checkPairing]);

  // The host's progress, for the page's whole life. A run starts only once
  // it is heard, so that none of its first lines is lost.
  const progressHeard = useRef(Promise.resolve());
  useEffect(() => {
    const end = subscribe('ollama-progress', (event) => {
      const payload = event?.payload ?? null;
      setProgress(payload);
      setActivityLog((log) => appendActivity(log, payload?.message));
    });
    progressHeard.current = end.ready;
    return end;
  }, []);

  // The new step's heading takes the focus, so keyboard and reader users start there.
  useEffect(() => {
    if (firstStep.current) {
      firstStep.current = false;
      return;
    }
    headingRef.current?.focus();
  }, [step]);

  const prepare = useCallback(async (selection) => {
    if (preparingNow.current) return;
    preparingNow.current = true;
    setPreparing(true);
    let ended = false;
    try {
      await progressHeard.current;
      await runPreparation(selection.selectedModels, {
        begin: () => {
          setStep('ollama');
          setError(null);
          setActivityLog([]);
          setProgress(START_PROGRESS);
          setRun({ startedAt: Date.now(), endedAt: null });
        },
        setError,
        setStatus: setOllamaStatus,
        ready: () => {
          ended = true;
          setProgress(READY_PROGRESS);
          // The launch check may have opened the dashboard meanwhile.
          if (stepNow.current !== 'ollama') return;
          setError(null);
          setStep('pairing');
        },
      });
    } finally {
      if (!ended) setRun((r) => (r ? { ...r, endedAt: Date.now() } : r));
      preparingNow.current = false;
      setPreparing(false);
    }
  }, [setStep]);

  const chooseModels = (record) => {
    setChosen(record);
    prepare(record);
  };

  const openSite = () => {
    invoke('open_url', { url: `${pageConfig().siteUrl}/host/link` }).catch(() => {});
  };

  const link = (event) =>
    actions.run('pair', event, async () => {
      setError(null);
      try {
        const [code, name] = await Promise.all([codeField.settled(), nameField.settled()]);
        await invoke('complete_pairing', {
          code: upperCase(code).trim(),
          name,
          supabaseUrl: pageConfig().backendUrl,
        });
        setStep('online');
      } catch (failure) {
        setError(errorText(failure));
      }
    });

  const unpaired = useCallback(() => {
    codeField.put('');
    setError(null);
    setStep('pairing');
  }, [setStep, codeField]);

  const online = step === 'online';
  const index = STEPS.indexOf(step);
  let content;
  switch (step) {
    case 'welcome':
      content = (
        <Welcome
          headingRef={headingRef}
          onStart={() => {
            setError(null);
            setStep('storage');
          }}
        />
      );
      break;
    case 'storage':
      content = (
        <StorageStep
          headingRef={headingRef}
          error={error}
          onContinue={() => {
            setError(null);
            setStep('models');
          }}
        />
      );
      break;
    case 'models':
      content = <ModelsStep headingRef={headingRef} error={error} onContinue={chooseModels} />;
      break;
    case 'ollama':
      content = (
        <PreparationPanel
          headingRef={headingRef}
          progress={progress}
          ollamaStatus={ollamaStatus}
          activityLog={activityLog}
          run={run}
        />
      );
      break;
    case 'pairing':
      content = (
        <PairingStep
          headingRef={headingRef}
          codeField={codeField}
          nameField={nameField}
          chosen={chosen}
          busy={actions.busy('pair')}
          onOpenSite={openSite}
          onLink={link}
        />
      );
      break;
    default:
      content = (
        <>
          {keyring !== null && (
            <div className="keyring-state" role="alert">
              <p className="error-banner">{keyring}</p>
              <button
                type="button"
                className="btn-secondary keyring-state__retry"
                disabled={actions.busy('keyring')}
                onClick={(event) => actions.run('keyring', event, () => checkPairing())}
              >
                Réessayer
              </button>
            </div>
          )}
          <Dashboard key={dashboardRun} appUrl={pageConfig().siteUrl} onUnpaired={unpaired} />
        </>
      );
  }

  return (
    <main className={online ? 'app app--dashboard' : 'app'}>
      {!online && (
        <ol className="steps" aria-hidden="true">
          {STEPS.map((s, i) => (
            <li key={s} className={i <= index ? 'step active' : 'step'} />
          ))}
        </ol>
      )}
      <div className={online ? 'card card--wide' : 'card card--setup'}>
        {content}
        {error && BANNER_STEPS.has(step) && (
          <p className="error-banner" role="alert">
            {error}
          </p>
        )}
        {step === 'ollama' && error && !preparing && chosen && (
          <div className="retry-row">
            <button type="button" className="btn-secondary btn-block retry-button" onClick={() => prepare(chosen)}>
              Réessayer
            </button>
            {/* The web chat's cloud models need no local server. */}
            <button
              type="button"
              className="btn-ghost btn-block retry-button"
              onClick={() => {
                setError(null);
                setStep('pairing');
              }}
            >
              Continuer sans IA locale
            </button>
          </div>
        )}
      </div>
    </main>
  );
}
