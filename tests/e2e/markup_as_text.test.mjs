// Every text a view shows from the host (names, paths, states, errors, the
// model's review) carries markup here: it must show as those characters,
// never become elements or run. One test per view, the host's answers given
// in its place.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startHost } from './support.mjs';
import { gateBridge, startPairedHost } from './views49_support.mjs';

// A text whose markup, if it were parsed, would add a bold element and run a script.
const marked = (name) => `<img src=x onerror="window.__tlxMarkup=1"><b class="tlx-markup">${name}</b>`;
const shownPart = (name) => `<b class="tlx-markup">${name}</b>`;
const ok = (value) => () => ({ ok: true, value });

// Each name is shown as its characters; nothing of the markup became an element or ran.
async function expectShownAsText(page, names) {
  for (const name of names) {
    await page.waitForFunction((part) => document.getElementById('root').textContent.includes(part), shownPart(name), {
      timeout: 30000,
    }).catch(() => assert.fail(`« ${name} » n'est pas montré en texte`));
  }
  const seen = await page.evaluate(() => ({
    elements: document.querySelectorAll('.tlx-markup, img[src="x"]').length,
    ran: window.__tlxMarkup ?? null,
  }));
  assert.deepEqual(seen, { elements: 0, ran: null });
}

// Clicks the button named `button` and waits (a minute: a loaded machine
// runs the host, its sanitizers and the browser at once) for the step headed
// `heading`; on failure, names the heading and the alert the page shows.
async function clickToStep(page, button, heading) {
  await page.getByRole('button', { name: button, exact: true }).click();
  await page
    .getByRole('heading', { name: heading, exact: true })
    .waitFor({ timeout: 60000 })
    .catch(async () => {
      const shown = await page.evaluate(() => ({
        heading: document.querySelector('h1')?.textContent ?? null,
        alert: document.querySelector('[role="alert"]')?.textContent ?? null,
      }));
      assert.fail(`« ${heading} » n'est pas atteint après « ${button} » : ${JSON.stringify(shown)}`);
    });
}

const STATUS = {
  hostId: marked('hostId'),
  ollamaInstalled: true,
  ollamaRunning: true,
  relayConnected: false,
  cloudSynced: false,
  airGapped: false,
  models: [marked('installé'), 'llama3.2:3b'],
  defaultModel: 'llama3.2:3b',
  lastHeartbeatAt: null,
  lastHeartbeatError: marked('heartbeat'),
  lastRelayError: marked('relay'),
  activeSessions: 0,
  webViewers: 0,
  diskFreeGb: 12,
  lastRequestMetrics: { model: marked('métriques'), tokensPerSecond: 10, latencyMs: 20, ramUsedGb: 1, completionTokens: 3, completedAt: null },
};

let paired;
before(async () => {
  paired = await startPairedHost();
  const { bridge } = paired;
  bridge.answerLocally('get_host_status', ok(STATUS));
  bridge.answerLocally('check_for_updates', ok({ currentVersion: '1.0.0', remoteVersion: marked('publiée'), updateAvailable: false, autoUpdateReady: false, message: marked('mise à jour') }));
  bridge.answerLocally('get_hardware_info', ok({ totalRamGb: 16, cpuCores: 8, gpus: [{ name: marked('gpu'), kind: 'discrete', vramGb: 8 }], hasDiscreteGpu: false }));
  bridge.answerLocally('list_knowledge_bases', ok([{ id: 'kb-1', name: marked('base'), docCount: 1, status: marked('état base'), systemInstruction: 'Instruction' }]));
  bridge.answerLocally('list_context_links', ok([{ id: 'l-1', linkType: 'folder', path: marked('chemin'), enabled: true, lastSyncStatus: 'error', lastSyncAt: null, lastSyncError: marked('erreur lien'), docCount: 1, symbolCount: 0, allowedExtensions: ['txt'], refusedFiles: [{ relativePath: marked('refusé'), error: marked('limite') }] }]));
  bridge.answerLocally('list_context_documents', ok([{ id: 'd-1', filename: marked('fichier'), status: marked('état doc'), chunkCount: 2, sourceType: 'upload', externalPath: marked('externe'), errorMessage: marked('erreur doc') }]));
  bridge.answerLocally('list_projects', ok([{ id: 'p-1', name: marked('projet'), description: '', knowledgeBaseIds: [], isActive: false, systemInstruction: '' }]));
  bridge.answerLocally('list_audit_log', ok([{ id: 'a-1', action: marked('action'), targetType: marked('cible'), details: JSON.stringify({ filename: marked('détail') }), createdAt: marked('date') }]));
  bridge.answerLocally('list_git_repos', ok([{ linkId: 'r-1', path: marked('dépôt'), knowledgeBaseId: 'kb-1' }]));
  bridge.answerLocally('is_gh_available', ok(false));
  bridge.answerLocally('collect_git_diff', ok(`diff --git a/x b/x\n+${marked('diff')}\n`));
  bridge.answerLocally('review_git_diff', ok({ aiReview: marked('revue'), securityFindings: [{ severity: 'high', category: marked('catégorie'), file: marked('fichier revu'), message: marked('alerte') }], filesChanged: 1, additions: 1, deletions: 0 }));
  await paired.page.reload();
  await paired.page.locator('.dashboard-tabs').waitFor();
});

after(async () => {
  await paired?.stop();
});

test('dashboard: status, errors, models, metrics and updates as text', async () => {
  await paired.openTab('État');
  await expectShownAsText(paired.page, ['hostId', 'installé', 'heartbeat', 'relay', 'métriques', 'publiée', 'mise à jour']);
});

test('dashboard without local AI: the failed search beside its button as text', async () => {
  const { page, bridge } = paired;
  bridge.answerLocally('get_host_status', ok({ ...STATUS, ollamaInstalled: false, ollamaRunning: false }));
  bridge.answerLocally('ensure_ollama_running', () => ({ ok: false, error: marked('recherche') }));
  try {
    await paired.openTab('État');
    const missing = page.locator('.local-ai-missing');
    await missing.getByRole('button', { name: 'Réessayer' }).click();
    await expectShownAsText(page, ['recherche']);
    assert.equal(await missing.locator('p').textContent(), marked('recherche'));
  } finally {
    bridge.answerLocally('get_host_status', ok(STATUS));
  }
});

test('models view: GPU name and installed names as text', async () => {
  await paired.openTab('Modèles');
  await expectShownAsText(paired.page, ['gpu', 'installé']);
});

test('knowledge view: base, link, document and their states and errors as text', async () => {
  const { page } = paired;
  await paired.openTab('Contexte');
  await page.getByRole('button', { name: 'Options avancées' }).click();
  await expectShownAsText(page, ['base', 'état base', 'chemin', 'erreur lien', 'fichier', 'état doc', 'externe', 'erreur doc', 'refusé', 'limite']);
  // A running sync's message from the host's job events.
  await paired.emit('background-job-update', { id: 'job-m', kind: 'context.sync', linkId: 'l-1', status: 'running', message: marked('progression'), progress: 10 });
  await expectShownAsText(page, ['progression']);
  await paired.emit('background-job-done', { id: 'job-m', kind: 'context.sync', linkId: 'l-1', status: 'done', message: null, progress: 100 });
});

// A command's failure shows beside the control that started it, as text.
test('failures beside their controls as text: pause, export, import, download, deletion', async () => {
  const { page, bridge } = paired;
  const failing = (name) => () => ({ ok: false, error: marked(name) });
  bridge.answerLocally('set_context_link_enabled', failing('pause'));
  bridge.answerLocally('export_knowledge_base', failing('export'));
  bridge.answerLocally('import_knowledge_base', failing('import'));
  bridge.answerLocally('ensure_embedding_model', ok(null));
  await paired.openTab('Contexte');
  const besides = [
    ['pause', page.locator('.context-sources__item').first(), (at) => at.getByRole('button', { name: 'Pause' }).click()],
    ['export', page.locator('.context-list li').first(), async (at) => {
      await paired.queueDialog('/tmp/tlx-export-markup.zip');
      await at.getByRole('button', { name: 'Export' }).click();
    }],
    ['import', page.locator('.context-create').first(), async () => {
      await paired.queueDialog('/tmp/tlx-import-markup.zip');
      await page.getByRole('button', { name: 'Importer ZIP' }).click();
    }],
  ];
  for (const [name, at, start] of besides) {
    await start(at);
    await expectShownAsText(page, [name]);
    const line = name === 'import' ? page.locator('.context-create + .error-line[role="alert"]') : at.locator('.error-line[role="alert"]');
    assert.equal(await line.textContent(), marked(name), name);
  }

  await paired.openTab('Modèles');
  bridge.answerLocally('ensure_ollama_running', ok(null));
  bridge.answerLocally('pull_model', failing('téléchargement'));
  const entry = page.locator('.model-catalog__item[data-model="mistral:7b"]');
  await entry.getByRole('button', { name: 'Télécharger' }).click();
  await expectShownAsText(page, ['téléchargement']);
  assert.equal(await entry.locator('.error-line[role="alert"]').textContent(), marked('téléchargement'));

  bridge.answerLocally('delete_ollama_model', failing('suppression'));
  const installed = page.locator('.model-catalog__item[data-model="llama3.2:3b"]');
  page.once('dialog', (dialog) => dialog.accept());
  await installed.getByRole('button', { name: 'Supprimer' }).click();
  await expectShownAsText(page, ['suppression']);
  assert.equal(await installed.locator('.error-line[role="alert"]').textContent(), marked('suppression'));
});

test('review view: repository, diff, findings and the review as text', async () => {
  const { page } = paired;
  await paired.openTab('Revue code');
  await page.locator('.source-card').first().click();
  await expectShownAsText(page, ['dépôt', 'catégorie', 'fichier revu', 'alerte', 'revue']);
});

test('projects view: project names as text', async () => {
  await paired.openTab('Projets');
  await expectShownAsText(paired.page, ['projet']);
});

test('journal view: action, target, detail and date as text', async () => {
  await paired.openTab('Journal');
  await expectShownAsText(paired.page, ['action', 'cible', 'détail', 'date']);
});

test('onboarding: folders, GPU and a preparation failure as text', async () => {
  const host = await startHost();
  try {
    const { page } = host;
    const bridge = await gateBridge(page);
    bridge.answerLocally('get_credentials', ok(null));
    bridge.answerLocally('get_host_settings', ok({ dataDir: `/srv/${marked('données')}`, modelsDir: '', selectedModels: ['llama3.2:3b'], defaultModel: 'llama3.2:3b' }));
    bridge.answerLocally('save_host_data_dir', ok(null));
    bridge.answerLocally('get_host_data_layout', ok({ dataDir: '/srv/d', modelsDir: marked('modèles'), contextDir: marked('contexte'), creativesDir: marked('créations'), activityDir: marked('activité') }));
    bridge.answerLocally('get_hardware_info', ok({ totalRamGb: 16, gpus: [{ name: marked('gpu onboarding'), vramGb: null }] }));
    bridge.answerLocally('save_host_settings', ok(null));
    bridge.answerLocally('ensure_ollama_running', () => ({ ok: false, error: marked('préparation') }));
    await page.reload();
    // Each step is reached before its texts are looked for, and a step that
    // is not reached says what the page shows instead (its heading, its alert).
    await clickToStep(page, 'Commencer', 'Dossier de données');
    await expectShownAsText(page, ['données']);
    await clickToStep(page, 'Continuer', 'Choisir vos modèles');
    await expectShownAsText(page, ['modèles', 'gpu onboarding']);
    await page.getByRole('button', { name: 'Installer et télécharger', exact: true }).click();
    await expectShownAsText(page, ['préparation']);
  } finally {
    await host.stop();
  }
});
