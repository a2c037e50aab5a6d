// The Chromium of a browser test file: every host a file starts gets a
// context of its own in it (storage, cookies and routes apart). Each file
// launches its own, so the files that run side by side never queue behind
// one browser process.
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

export function openBrowser() {
  return chromium.launch({
    executablePath: process.env.TLX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: FLAGS,
    // A loaded machine can take a while to start a browser.
    timeout: 120000,
  });
}
