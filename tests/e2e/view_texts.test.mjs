// The visible French texts of every view, one table row per text, checked in
// the page: each row is a state of a view and a text it must show, as a
// whole (a changed sentence fails its row). `kind`: "text" (in the view's
// text), "placeholder", "label" (aria-label) or "title" (a tooltip).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startHost } from './support.mjs';
import { gateBridge, startPairedHost } from './views49_support.mjs';

const ok = (value) => () => ({ ok: true, value });

// Every row of `rows` ([kind, text]) that the page does not show.
async function missing(page, rows) {
  const shown = await page.evaluate(() => {
    const root = document.getElementById('root');
    const attrs = (name) => [...root.querySelectorAll(`[${name}]`)].map((e) => e.getAttribute(name));
    return {
      text: root.textContent,
      placeholder: attrs('placeholder'),
      label: attrs('aria-label'),
      title: attrs('title'),
    };
  });
  return rows.filter(([kind, text]) => (kind === 'text' ? !shown.text.includes(text) : !shown[kind].includes(text)));
}

// Checks the rows of a state once its answers have arrived: retried for a
// while, then the rows still missing are the failure.
async function expectRows(page, state, rows) {
  let absent = [];
  for (const until = Date.now() + 30000; ; ) {
    absent = await missing(page, rows);
    if (absent.length === 0 || Date.now() > until) break;
    await page.waitForTimeout(100);
  }
  assert.deepEqual(absent, [], `${state} : textes absents`);
}

const t = (text) => ['text', text];

const WELCOME = [
  t('Bienvenue'),
  t('Configurons votre IA locale en quelques minutes — stockage, modèles et liaison à votre compte.'),
  t('Commencer'),
];

const STORAGE = [
  t('Dossier de données'),
  t(
    "Choisissez où le Host stocke tout : modèles IA, contexte, historique des conversations, activité des clients et créations générées. Un disque entier ou un simple dossier convient — si vous choisissez la racine d'un disque, un sous-dossier Tolvaranix-Host sera créé.",
  ),
  t('Emplacement principal'),
  // Paths in this system's form: mount points and "/" joins.
  ['placeholder', '/media/disque ou /home/vous/Tolvaranix'],
  t('Parcourir…'),
  t('Modèles IA — /srv/tlx/models'),
  t('Contexte & base — /srv/tlx/context'),
  t('Créations — /srv/tlx/creatives'),
  t('Activité clients — /srv/tlx/activity'),
  t('Continuer'),
];

const MODELS_STEP = [
  t('Choisir vos modèles'),
  t("Sélectionnez les modèles à télécharger et l'emplacement de stockage sur votre disque."),
  t('GPU détecté : RTX 4060 (8 Go VRAM)'),
  t('Modèles IA : /srv/tlx/models'),
  t("Défini à l'étape précédente dans votre dossier de données."),
  t('Masquer les modèles non recommandés pour 16 Go RAM'),
  t('~2 Go · 8 Go RAM min. · Compatible'),
  t('Par défaut'),
  t('Modèle polyvalent et rapide, idéal pour démarrer sur un PC avec 8 Go de RAM.'),
  t('Idéal pour : Chat général · Résumés · Questions / réponses'),
  t('Optimisé pour RAG et outils.'),
  t('Idéal pour : RAG · Documents · Recherche'),
  t('1 modèle(s) sélectionné(s) · ~2.0 Go à télécharger · 8 Go RAM recommandés'),
  t('Installer et télécharger'),
  ['label', 'Llama 3.2 · 3B'],
  ['label', 'Command R · 35B'],
];

const PAIRING = [
  t('Lier votre compte'),
  t('1. Ouvrez le site et connectez-vous'),
  t('2. Générez un code de pairing'),
  t('3. Entrez le code ci-dessous'),
  t('Modèle par défaut : llama3.2:3b'),
  t('Ouvrir le site web'),
  t('Nom du PC'),
  t('Code de pairing'),
  ['placeholder', 'ABCD-1234'],
  t('Lier ce PC'),
];

const STATUS = {
  hostId: 'host-textes-1',
  ollamaInstalled: true,
  ollamaRunning: true,
  relayConnected: false,
  cloudSynced: false,
  airGapped: false,
  models: ['llama3.2:3b', 'mistral:7b'],
  defaultModel: 'llama3.2:3b',
  lastHeartbeatAt: null,
  lastHeartbeatError: null,
  lastRelayError: null,
  activeSessions: 0,
  webViewers: 0,
  diskFreeGb: 12,
  lastRequestMetrics: null,
};

const DASHBOARD = [
  t('Partiellement actif'),
  t('En attente de clients'),
  ['title', 'Mise à jour en direct'],
  ['label', 'Sections'],
  ...['État', 'Chat local', 'Modèles', 'Contexte', 'Revue code', 'Projets', 'Journal'].map(t),
  ['label', 'État des services'],
  t('Ollama'),
  t('2 modèle(s)'),
  t('Relay'),
  t('Reconnexion…'),
  t('Cloud'),
  t('Espace disque libre (modèles) : 12 Go'),
  t('Dernière requête'),
  t('Aucune génération encore. Lancez un chat pour voir tokens/s, latence et RAM.'),
  t('Modèles chargés'),
  t('Actualiser'),
  t('llama3.2:3bdéfaut'),
  t('Clients connectés'),
  t('Aucun client. Ouvrez le chat web depuis votre navigateur.'),
  t('Mises à jour'),
  ['label', 'Mises à jour'],
  t('Vérifier'),
  t('Installée : '),
  t('Vérification automatique au démarrage puis toutes les heures.'),
  t('Identifiant host'),
  t('Copier'),
  t('Ouvrir le tableau de bord web'),
  t('Nouveau chat'),
  t('Délier ce PC'),
];

const MODELS_VIEW = [
  t('Gérer les modèles'),
  t('RAM : 16 Go · 8 cœurs'),
  t('Modèle secours'),
  t('Aucun (chaîne automatique)'),
  t('Utilisé automatiquement si le modèle demandé est absent ou met plus de 45 s à répondre.'),
  ...['Tous', 'Chat', 'Code', 'Vision', 'Embedding'].map(t),
  ['placeholder', 'Rechercher dans le catalogue Ollama…'],
  t('Llama 3.2 · 3B'),
  t('installé'),
  t('défaut'),
  t('Définir par défaut'),
  t('Supprimer'),
  t('Télécharger'),
  t('Non recommandé'),
  t('Optimisé pour RAG et outils.'),
  ['placeholder', 'Nom Ollama personnalisé (ex. llama3.2:3b)'],
];

const KNOWLEDGE = [
  t('Base de données IA'),
  t("Choisissez d'où l'IA lit vos données. Tout reste sur votre PC — rien n'est envoyé au cloud."),
  ['placeholder', 'Nom de la base (ex. Mon projet)'],
  t('Créer'),
  t('Importer ZIP'),
  t('Base textes'),
  t('3 doc(s) · ready'),
  t('Export'),
  t('Suppr.'),
  t('Choisissez la source de votre base de données IA'),
  t("Sélectionnez un type de source ci-dessous. L'indexation démarre automatiquement après votre choix."),
  t('Fichiers'),
  t('Un ou plusieurs fichiers sur votre PC'),
  t('Dossier'),
  t('Un dossier et ses sous-dossiers'),
  t('Dépôt Git'),
  t('Code source avec index des symboles'),
  t('Disque entier'),
  t('Point de montage ou support amovible — documents, code, PDF, texte'),
  t('Sources connectées'),
  t('Dossier/srv/notes'),
  t('Indexé · 2 doc(s)'),
  ['label', 'Types de fichiers indexés'],
  ...['.txt', '.md', '.pdf', '.docx', '.png', '.jpg', '.jpeg'].map(t),
  t('Réindexer'),
  t('Pause'),
  t('Masquer les options avancées'),
  t('Instruction système'),
  t("Texte injecté avant chaque réponse de l'IA (optionnel)."),
  ['placeholder', 'Ex. : Réponds toujours en français, style concis…'],
  t("Enregistrer l'instruction"),
  t('Documents indexés'),
  t('Vous pouvez aussi ajouter des fichiers depuis le chat web.'),
  t(' notes.md — ready (4 extraits)'),
];

const DRIVES = [t('Quel disque indexer ?'), t('Disque /media/usb'), t('/media/usb'), t('Autre dossier…'), t('Parcourir manuellement'), t('Annuler')];

const REVIEW = [
  t('Revue de code'),
  t('Actualiser'),
  t(
    "À quoi ça sert ? Avant de committer ou d'ouvrir une Pull Request, l'IA locale relit vos changements comme un collègue développeur : bugs possibles, risques de sécurité, qualité du code.",
  ),
  t("Tout reste sur votre PC — le diff n'est pas envoyé au cloud"),
  t('Fonctionne sur vos dépôts Git déjà liés dans Base de données IA'),
  t('Résultat en français : résumé, sécurité, recommandations'),
  t('Projet à analyser'),
  t('Que voulez-vous faire relire ?'),
  t("Choisissez une source — l'analyse démarre automatiquement."),
  t('Modifications en cours'),
  t('Fichiers modifiés mais pas encore ajoutés au commit'),
  t('Prêt à committer'),
  t('Ce qui sera inclus dans votre prochain commit'),
  t('Dernier commit'),
  t('Revoir les changements du commit le plus récent'),
  t('Pull Request GitHub'),
  t('Analyser une PR avec la commande gh (si installée)'),
  t('Voir ou coller un diff manuellement'),
];

const REVIEW_EMPTY = [
  t("Aucun dépôt Git détecté. Dans l'onglet Base de données IA, liez un dossier de projet avec un dossier .git (carte « Dépôt Git »)."),
];

const PROJECTS = [
  t('Projets / espaces de travail'),
  t('Regroupez vos bases de contexte par projet. Ouvrir un projet active toutes ses bases en un clic.'),
  ['placeholder', 'Nouveau projet'],
  t('Créer'),
  t('Aucun projet — créez-en un pour grouper vos bases.'),
];

const AUDIT = [
  t("Journal d'audit local"),
  t('Actualiser'),
  t('Historique des indexations, suppressions et accès agent au contexte — stocké uniquement sur ce PC.'),
  ...['Toutes', 'Indexation', 'Erreurs', 'Suppressions', 'Accès agent'].map(t),
  t('Aucune entrée pour le moment.'),
];

let paired;
before(async () => {
  paired = await startPairedHost();
  const { bridge } = paired;
  bridge.answerLocally('get_host_status', ok(STATUS));
  bridge.answerLocally('get_hardware_info', ok({ totalRamGb: 16, cpuCores: 8, gpus: [], hasDiscreteGpu: false }));
  bridge.answerLocally('list_knowledge_bases', ok([{ id: 'kb-t', name: 'Base textes', docCount: 3, status: 'ready', systemInstruction: '' }]));
  bridge.answerLocally(
    'list_context_links',
    ok([{ id: 'l-t', linkType: 'folder', path: '/srv/notes', enabled: true, lastSyncStatus: 'ready', lastSyncAt: '2026-01-02T03:04:05+00:00', lastSyncError: null, docCount: 2, symbolCount: 0, allowedExtensions: ['txt', 'md'] }]),
  );
  bridge.answerLocally('list_context_documents', ok([{ id: 'd-t', filename: 'notes.md', status: 'ready', chunkCount: 4, sourceType: 'linked', externalPath: null, errorMessage: null }]));
  bridge.answerLocally('list_windows_drives', ok([{ path: '/media/usb', label: 'Disque /media/usb' }]));
  bridge.answerLocally('list_git_repos', ok([{ linkId: 'r-t', path: '/srv/depot' }]));
  bridge.answerLocally('is_gh_available', ok(true));
  bridge.answerLocally('list_projects', ok([]));
  bridge.answerLocally('list_audit_log', ok([]));
  await paired.page.reload();
  await paired.page.locator('.dashboard-tabs').waitFor();
});

after(async () => {
  await paired?.stop();
});

test('dashboard texts', async () => {
  await paired.openTab('État');
  await expectRows(paired.page, 'tableau de bord', DASHBOARD);
});

test('models view texts', async () => {
  await paired.openTab('Modèles');
  await expectRows(paired.page, 'modèles', MODELS_VIEW);
});

test('knowledge view texts, drive block included', async () => {
  const { page } = paired;
  await paired.openTab('Contexte');
  await page.getByRole('button', { name: 'Options avancées' }).click();
  await expectRows(page, 'contexte', KNOWLEDGE);
  await page.locator('.source-card[data-kind="drive"]').click();
  await expectRows(page, 'choix du disque', DRIVES);
});

test('review view texts, with and without repositories', async () => {
  await paired.openTab('Revue code');
  await expectRows(paired.page, 'revue', REVIEW);
  paired.bridge.answerLocally('list_git_repos', ok([]));
  await paired.openTab('Revue code');
  await expectRows(paired.page, 'revue sans dépôt', REVIEW_EMPTY);
});

// Drawn without an emoji font: every pictogram is an inline SVG and no
// pictographic character is left in the text.
async function expectNoEmoji(page, state, icons) {
  const seen = await page.evaluate(() => ({
    emoji: [...document.getElementById('root').textContent.matchAll(/\p{Extended_Pictographic}/gu)].map((m) => m[0]),
    icons: document.querySelectorAll('.source-card__icon svg').length,
    cards: document.querySelectorAll('.source-card__icon').length,
  }));
  assert.deepEqual(seen, { emoji: [], icons, cards: icons }, state);
}

test('pictograms of the knowledge and review views draw without an emoji font', async () => {
  const { page } = paired;
  paired.bridge.answerLocally('list_git_repos', ok([{ linkId: 'r-t', path: '/srv/depot' }]));
  await paired.openTab('Contexte');
  await page.getByRole('button', { name: 'Options avancées' }).click();
  await page.getByText(' notes.md — ready (4 extraits)').waitFor();
  await expectNoEmoji(page, 'contexte', 4);
  await paired.openTab('Revue code');
  await page.getByText('Pull Request GitHub').waitFor();
  await expectNoEmoji(page, 'revue', 4);
});

test('projects and journal texts', async () => {
  await paired.openTab('Projets');
  await expectRows(paired.page, 'projets', PROJECTS);
  await paired.openTab('Journal');
  await expectRows(paired.page, 'journal', AUDIT);
});

test('onboarding texts: welcome, storage, models, pairing', async () => {
  const host = await startHost();
  try {
    const { page } = host;
    const bridge = await gateBridge(page);
    bridge.answerLocally('get_credentials', ok(null));
    bridge.answerLocally('get_host_settings', ok({ dataDir: '/srv/tlx', modelsDir: '', selectedModels: ['llama3.2:3b'], defaultModel: 'llama3.2:3b' }));
    bridge.answerLocally('save_host_data_dir', ok(null));
    bridge.answerLocally('get_host_data_layout', ok({ dataDir: '/srv/tlx', modelsDir: '/srv/tlx/models', contextDir: '/srv/tlx/context', creativesDir: '/srv/tlx/creatives', activityDir: '/srv/tlx/activity' }));
    bridge.answerLocally('get_hardware_info', ok({ totalRamGb: 16, gpus: [{ name: 'RTX 4060', vramGb: 8 }] }));
    bridge.answerLocally('save_host_settings', ok(null));
    bridge.answerLocally('ensure_ollama_running', ok(null));
    bridge.answerLocally('check_ollama', ok({ running: true, installed: true, models: ['llama3.2:3b'] }));
    await page.reload();
    await expectRows(page, 'accueil', WELCOME);
    await page.getByRole('button', { name: 'Commencer' }).click();
    await expectRows(page, 'stockage', STORAGE);
    await page.getByRole('button', { name: 'Continuer' }).click();
    await expectRows(page, 'modèles (accueil)', MODELS_STEP);
    await page.getByRole('button', { name: 'Installer et télécharger' }).click();
    await expectRows(page, 'liaison', PAIRING);
  } finally {
    await host.stop();
  }
});
