// Text typed key by key, 20 ms a key, and its create, save or send button
// clicked at once: what the host stores or is sent is the whole text, for
// every such control of the page, also when the last keys reach the page
// after the click. Each control is tried a few times, the stored text read
// back through the host's own commands, a sent one from the page's calls.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startHost } from './support.mjs';
import { eventually, gateBridge, startPairedHost } from './views49_support.mjs';

let host;
let page;

before(async () => {
  host = await startPairedHost();
  page = host.page;
});

after(async () => {
  await host?.stop();
});

const KEY_MS = 20;
// Try i has i keys that come after the click.
const TRIES = 3;

const stored = async (command) => (await host.invoke(command)).ok ?? [];
const baseItems = () => page.locator('.context-list > li');
const projectItem = (name) =>
  page.locator('.context-base-item').filter({ has: page.locator('.context-base-item__title', { hasText: name }) });

// Types `text` into `field` key by key, then clicks `button` with no pause.
// The last `late` keys come after the click, as WebKitGTK hands them to a
// busy page: it sends a click ahead of the keys it still holds.
async function typeThenClick(field, text, button, late) {
  await field.click();
  await page.keyboard.type(text.slice(0, text.length - late), { delay: KEY_MS });
  await button.click({ delay: 0, noWaitAfter: true });
  if (late > 0) await page.keyboard.type(text.slice(text.length - late), { delay: KEY_MS });
}

async function clearStores() {
  for (const p of await stored('list_projects')) await host.invoke('delete_project', { id: p.id });
  for (const b of await stored('list_knowledge_bases')) await host.invoke('delete_knowledge_base', { id: b.id });
}

// [control, text of try i, act(text, late) → the stored text once it is there]
const ROWS = [
  [
    'Contexte : nom de la base, Créer',
    (i) => `FacturationA${'BCDEFGH'.slice(0, i + 3)}`,
    async (text, late) => {
      await host.openTab('Contexte');
      const button = page.locator('.context-create').getByRole('button', { name: 'Créer', exact: true });
      await eventually(async () => !(await button.isDisabled()), 'Créer libre');
      const before = new Set((await stored('list_knowledge_bases')).map((b) => b.id));
      await typeThenClick(page.getByPlaceholder('Nom de la base (ex. Mon projet)'), text, button, late);
      await eventually(async () => (await stored('list_knowledge_bases')).some((b) => !before.has(b.id)), 'une base de plus');
      return (await stored('list_knowledge_bases')).find((b) => !before.has(b.id)).name;
    },
  ],
  [
    "Contexte : instruction système de la base, Enregistrer l'instruction",
    (i) => `Réponds toujours avec politesse${'!'.repeat(i + 1)}`,
    async (text, late) => {
      const base = (await host.invoke('create_knowledge_base', { name: `Instruction ${text.length}`, description: '' })).ok;
      await host.openTab('Contexte');
      await baseItems().filter({ hasText: base.name }).locator('.context-list__btn').click();
      const toggle = page.locator('.context-advanced-toggle');
      if ((await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click();
      const field = page.getByLabel('Instruction système', { exact: true });
      await field.waitFor();
      await eventually(async () => (await field.inputValue()) === '', 'le champ vide de la base');
      await typeThenClick(field, text, page.getByRole('button', { name: "Enregistrer l'instruction" }), late);
      const read = async () => (await stored('list_knowledge_bases')).find((b) => b.id === base.id)?.systemInstruction ?? '';
      await eventually(async () => (await read()) !== '', "l'instruction enregistrée");
      return read();
    },
  ],
  [
    'Projets : nom du projet, Créer',
    (i) => `Comptabilité annuelle ${String(i + 1)}`,
    async (text, late) => {
      await host.openTab('Projets');
      const button = page.getByRole('button', { name: 'Créer', exact: true });
      await eventually(async () => !(await button.isDisabled()), 'Créer libre');
      const before = new Set((await stored('list_projects')).map((p) => p.id));
      await typeThenClick(page.getByPlaceholder('Nouveau projet'), text, button, late);
      await eventually(async () => (await stored('list_projects')).some((p) => !before.has(p.id)), 'un projet de plus');
      return (await stored('list_projects')).find((p) => !before.has(p.id)).name;
    },
  ],
  [
    "Projets : instruction système du projet, Enregistrer l'instruction",
    (i) => `Tu es un assistant juridique précis${'.'.repeat(i + 1)}`,
    async (text, late) => {
      const name = `Juridique ${String(text.length)}`;
      const project = (await host.invoke('create_project', { name, description: '', knowledgeBaseIds: [] })).ok;
      await host.openTab('Projets');
      await projectItem(name).locator('.context-base-item__title').click();
      const field = projectItem(name).locator('.context-instruction');
      await field.waitFor();
      await typeThenClick(field, text, projectItem(name).getByRole('button', { name: "Enregistrer l'instruction" }), late);
      const read = async () => (await stored('list_projects')).find((p) => p.id === project.id)?.systemInstruction ?? '';
      await eventually(async () => (await read()) !== '', "l'instruction enregistrée");
      return read();
    },
  ],
  [
    'Modèles : nom Ollama personnalisé, Télécharger',
    (i) => `mistral-nemo:12b-instruct-q${String(i + 4)}`,
    async (text, late) => {
      host.bridge.answerLocally('ensure_ollama_running', () => ({ ok: true, value: null }));
      host.bridge.answerLocally('pull_model', () => ({ ok: true, value: null }));
      await host.openTab('Modèles');
      const field = page.getByPlaceholder('Nom Ollama personnalisé (ex. llama3.2:3b)');
      await field.fill('');
      const pulls = host.bridge.calls('pull_model').length;
      await typeThenClick(field, text, page.locator('.custom-pull').getByRole('button', { name: 'Télécharger' }), late);
      await eventually(async () => host.bridge.calls('pull_model').length > pulls, 'un téléchargement demandé');
      return host.bridge.calls('pull_model').at(-1).model;
    },
  ],
  [
    'Revue code : numéro de Pull Request, Analyser la PR',
    (i) => `${String(i + 1)}4703`,
    async (text, late) => {
      answerReviewLocally();
      await host.openTab('Revue code');
      await page.locator('.source-card', { hasText: 'Pull Request GitHub' }).click();
      const field = page.getByPlaceholder('Ex. 42');
      await field.fill('');
      const asked = host.bridge.calls('collect_gh_pr_diff').length;
      await typeThenClick(field, text, page.getByRole('button', { name: 'Analyser la PR' }), late);
      await eventually(async () => host.bridge.calls('collect_gh_pr_diff').length > asked, 'une Pull Request demandée');
      return String(host.bridge.calls('collect_gh_pr_diff').at(-1).prNumber);
    },
  ],
  [
    'Revue code : diff collé, Analyser ce diff',
    (i) => `+const total = prix * quantite${';'.repeat(i + 1)}`,
    async (text, late) => {
      answerReviewLocally();
      await host.openTab('Revue code');
      await page.getByRole('button', { name: 'Voir ou coller un diff manuellement' }).click();
      const field = page.getByPlaceholder('Collez un diff ici…');
      await field.fill('');
      const asked = host.bridge.calls('review_git_diff').length;
      await typeThenClick(field, text, page.getByRole('button', { name: 'Analyser ce diff' }), late);
      await eventually(async () => host.bridge.calls('review_git_diff').length > asked, 'une revue demandée');
      return host.bridge.calls('review_git_diff').at(-1).input.diff;
    },
  ],
];

// The review tab on a listed repository, its collection and review
// answered in place: what the page sends is the point here.
function answerReviewLocally() {
  host.bridge.answerLocally('list_git_repos', () => ({ ok: true, value: [{ path: '/depots/banc', linkId: 'lien-banc' }] }));
  host.bridge.answerLocally('is_gh_available', () => ({ ok: true, value: true }));
  host.bridge.answerLocally('collect_gh_pr_diff', () => ({ ok: true, value: 'diff --git a/a.js b/a.js\n+un\n' }));
  host.bridge.answerLocally('review_git_diff', () => ({ ok: true, value: null }));
}

test('a text typed at 20 ms a key and clicked at once is stored whole, on every create and save control', async () => {
  const faults = [];
  for (const [control, textOf, act] of ROWS) {
    await clearStores();
    for (let i = 0; i < TRIES; i += 1) {
      const text = textOf(i);
      const got = await act(text, i).catch((failure) => `(échec : ${failure.message})`);
      if (got !== text) faults.push(`${control} : tapé ${JSON.stringify(text)} (${String(i)} touche(s) après le clic), enregistré ${JSON.stringify(got)}`);
    }
  }
  assert.deepEqual(faults, []);
});

// The onboarding's fields on a host not yet paired: the data folder, then the
// pairing's code and PC name. The host refuses each folder and each code
// here, so the step stays for the next try; the code is typed in lower case
// and sent in upper case.
test('the data folder, the pairing code and the PC name typed at 20 ms a key and clicked at once are sent whole', async () => {
  const fresh = await startHost();
  try {
    const { page: p } = fresh;
    const bridge = await gateBridge(p);
    bridge.answerLocally('check_for_updates', () => ({ ok: false, error: 'Vérification hors ligne (banc de test)' }));
    bridge.answerLocally('save_host_data_dir', () => ({ ok: false, error: 'Dossier refusé (banc de test)' }));
    bridge.answerLocally('ensure_ollama_running', () => ({ ok: true, value: null }));
    bridge.answerLocally('check_ollama', () => ({ ok: true, value: { installed: true, running: true, models: ['llama3.2:3b'] } }));
    bridge.answerLocally('complete_pairing', () => ({ ok: false, error: 'Code de pairing expiré ou inconnu' }));
    await p.reload();
    const heading = (title) => p.locator('main.app h1', { hasText: title }).waitFor();
    const click = (name) => p.getByRole('button', { name, exact: true }).click();
    const typeThenClickOn = async (field, text, button, late) => {
      await field.click();
      await p.keyboard.type(text.slice(0, text.length - late), { delay: KEY_MS });
      await button.click({ delay: 0, noWaitAfter: true });
      if (late > 0) await p.keyboard.type(text.slice(text.length - late), { delay: KEY_MS });
    };
    // Clicks at once after `text`, then the arguments of the next `command` call.
    const sent = async (command, field, text, button, late) => {
      await eventually(async () => !(await button.isDisabled()) || (await field.inputValue()) === '', `${command} libre`);
      await field.fill('');
      const before = bridge.calls(command).length;
      await typeThenClickOn(field, text, button, late);
      await eventually(async () => bridge.calls(command).length > before, `un appel ${command}`);
      await eventually(async () => !(await button.isDisabled()), `${command} répondu`);
      return bridge.calls(command).at(-1);
    };

    const faults = [];
    const expect = (control, i, typed, got) => {
      if (got !== typed) faults.push(`${control} : tapé ${JSON.stringify(typed)} (${String(i)} touche(s) après le clic), envoyé ${JSON.stringify(got)}`);
    };
    await click('Commencer');
    await heading('Dossier de données');
    const folder = p.getByLabel('Emplacement principal');
    await eventually(async () => (await folder.inputValue()) !== '', 'le dossier par défaut');
    for (let i = 0; i < TRIES; i += 1) {
      const text = join(fresh.home, `Données de travail ${String(i + 1)}`);
      const args = await sent('save_host_data_dir', folder, text, p.getByRole('button', { name: 'Continuer' }), i);
      expect('Dossier de données, Continuer', i, text, args.dataDir);
    }

    bridge.answerLocally('save_host_data_dir', () => ({ ok: true, value: {} }));
    await click('Continuer');
    await heading('Choisir vos modèles');
    await click('Installer et télécharger');
    await heading('Lier votre compte');
    const link = p.getByRole('button', { name: 'Lier ce PC' });
    const code = p.getByLabel('Code de pairing');
    const name = p.getByLabel('Nom du PC');
    for (let i = 0; i < TRIES; i += 1) {
      const typed = `abcd-${String(5670 + i)}`;
      await name.fill(`Poste ${String(i)}`);
      const args = await sent('complete_pairing', code, typed, link, i);
      expect('Code de pairing, Lier ce PC', i, typed.toUpperCase(), args.code);
    }
    for (let i = 0; i < TRIES; i += 1) {
      const typed = `Poste de Léa ${String(i + 1)}`;
      await code.fill('EFGH-0000');
      const args = await sent('complete_pairing', name, typed, link, i);
      expect('Nom du PC, Lier ce PC', i, typed, args.name);
    }
    assert.deepEqual(faults, []);
  } finally {
    await fresh.stop();
  }
});
