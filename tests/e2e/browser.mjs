// The one Chromium of a browser run. run.mjs starts it as a server before the
// test files and hands its address down; each file connects to it and gives
// every host's page a context of its own (storage, cookies and routes apart).
// A file run by itself launches a browser of its own.
import { chromium } from 'playwright-core';

export const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

export const ENDPOINT_VARIABLE = 'TLX_E2E_BROWSER';

const launchOptions = () => ({
  executablePath: process.env.TLX_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: FLAGS,
  // A loaded machine can take a while to start a browser.
  timeout: 120000,
});

export function launchBrowserServer() {
  return chromium.launchServer(launchOptions());
}

export function openBrowser() {
  const endpoint = process.env[ENDPOINT_VARIABLE];
  return endpoint ? chromium.connect(endpoint, { timeout: 120000 }) : chromium.launch(launchOptions());
}
