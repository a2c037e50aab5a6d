import { useEffect, useState } from 'react';
import BrandMark from './BrandMark.jsx';
import { invoke } from './bridge.js';
import { pageConfig } from './config.js';
import Dashboard from './dashboard/Dashboard.jsx';

// The page frame; with stored credentials the dashboard shows at once.
export default function App() {
  const [paired, setPaired] = useState(false);

  useEffect(() => {
    let alive = true;
    invoke('get_credentials').then(
      (credentials) => {
        if (!alive || credentials == null) return;
        setPaired(true);
        invoke('start_background_services').catch(() => {});
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  if (paired) {
    return (
      <main className="app app--dashboard">
        <div className="card card--wide">
          <Dashboard appUrl={pageConfig().siteUrl} onUnpaired={() => setPaired(false)} />
        </div>
      </main>
    );
  }
  return (
    <main className="app">
      <div className="card card--setup">
        <BrandMark />
      </div>
    </main>
  );
}
