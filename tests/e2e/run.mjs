// Runs the browser suite when its tools are there; exit 77 tells CTest it was
// skipped. On CI (CI=true) a missing tool fails the run instead: scripts/setup
// installs every one of them.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const chromium = process.env.TLX_CHROMIUM || '/usr/bin/chromium';
const missing = [];
if (!existsSync(chromium)) missing.push(chromium);
if (!existsSync(join(here, 'node_modules', 'playwright-core'))) missing.push('playwright-core (npm ci dans tests/e2e)');
if (!process.env.TLX_HARNESS || !existsSync(process.env.TLX_HARNESS)) missing.push('TLX_HARNESS');
if (missing.length) {
  const onCi = process.env.CI === 'true' || process.env.CI === '1';
  console.log(`e2e ${onCi ? 'en échec (CI)' : 'ignoré'}, il manque : ${missing.join(', ')}`);
  process.exit(onCi ? 1 : 77);
}
const files = readdirSync(here).filter((f) => f.endsWith('.test.mjs')).map((f) => join(here, f));
// Files side by side, at least two: each mostly waits on its browser and host.
// A file that outlives its limit (the runner's limit holds for a file as a
// whole) fails under its own name, and the other files still report.
const concurrency = Math.max(2, availableParallelism());
const perFileMs = 900000;
const run = spawnSync(
  process.execPath,
  ['--test', `--test-concurrency=${concurrency}`, `--test-timeout=${perFileMs}`, ...files],
  { stdio: 'inherit' },
);
process.exit(run.status ?? 1);
