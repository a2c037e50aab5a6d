// Every kind of control that starts work on the host, double-clicked while
// the host answers at once: the first click's answer is applied (the list
// shown again, the control free) before the second click of the double click
// arrives, and that second click starts nothing. A held Enter key does the
// same. One paired host; the rows run in order and build on each other.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { eventually, startPairedHost } from './views49_support.mjs';

let host;
let page;
const folders = [];

before(async () => {
  host = await startPairedHost();
  page = host.page;
  // Every confirmation is accepted: the question is not what is tested here.
  page.on('dialog', (dialog) => dialog.accept());
});

after(async () => {
  await host?.stop();
  for (const f of folders) rmSync(f, { recursive: true, force: true });
});

function folder(files) {
  const dir = mkdtempSync(join(tmpdir(), 'tlx-double-'));
  folders.push(dir);
  for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
  return dir;
}

const calls = (cmd) => host.bridge.calls(cmd).length;

async function clearProjects() {
  for (const p of (await host.invoke('list_projects')).ok ?? []) await host.invoke('delete_project', { id: p.id });
}
const settleMs = 400;

// A double click in two halves: the first click, then (once `applied` holds,
// so the host's answer has been shown) the second press of the same gesture,
// at the same point: the browser counts it as click 2.
async function doubleClickAfterAnswer(locator, applied, what) {
  await locator.scrollIntoViewIfNeeded();
  const box = await locator.boundingBox();
  assert.ok(box, 'le bouton est affiché');
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down({ clickCount: 1 });
  await page.mouse.up({ clickCount: 1 });
  await eventually(applied, `${what} : la réponse de l'hôte appliquée`, 60000);
  await page.mouse.down({ clickCount: 2 });
  await page.mouse.up({ clickCount: 2 });
  await page.waitForTimeout(settleMs);
}

const projectNames = () => page.locator('.context-base-item__title').allTextContents();
const projectItem = (name) =>
  page.locator('.context-base-item').filter({ has: page.locator('.context-base-item__title', { hasText: name }) });
const baseItems = () => page.locator('.context-list > li');
const linkItems = () => page.locator('.context-sources__item');
const enabled = (locator) => async () => (await locator.count()) === 1 && !(await locator.isDisabled());

// [what, command counted, setup → {control, applied}]: after the gesture the
// command was asked exactly once.
const ROWS = [
  [
    'Projets : Créer',
    'create_project',
    async () => {
      await host.openTab('Projets');
      const control = page.getByRole('button', { name: 'Créer', exact: true });
      await page.getByPlaceholder('Nouveau projet').fill('Compta');
      return { control, applied: async () => (await projectNames()).includes('Compta') && enabled(control)() };
    },
  ],
  [
    "Projets : Enregistrer l'instruction",
    'update_project',
    async () => {
      await projectItem('Compta').locator('.context-base-item__title').click();
      await page.locator('.context-instruction').fill('Réponds en chiffres.');
      const control = page.getByRole('button', { name: "Enregistrer l'instruction" });
      // Saved, the button waits for the next edit.
      return { control, applied: async () => calls('list_projects') > 0 && (await control.isDisabled()) };
    },
  ],
  [
    'Projets : supprimer (×), le suivant venant sous le pointeur',
    'delete_project',
    async () => {
      await clearProjects();
      await host.invoke('create_project', { name: 'Banque', description: '', knowledgeBaseIds: [] });
      await host.invoke('create_project', { name: 'Caisse', description: '', knowledgeBaseIds: [] });
      await host.openTab('Projets');
      await eventually(async () => (await projectNames()).length === 2, 'deux projets');
      const [first, other] = await projectNames();
      return {
        control: projectItem(first).locator('.btn-ghost--danger'),
        applied: async () => {
          const names = await projectNames();
          return names.length === 1 && names[0] === other && enabled(projectItem(other).locator('.btn-ghost--danger'))();
        },
      };
    },
  ],
  [
    'Contexte : Créer',
    'create_knowledge_base',
    async () => {
      await host.openTab('Contexte');
      await page.getByPlaceholder('Nom de la base (ex. Mon projet)').fill('Factures');
      const control = page.locator('.context-create').getByRole('button', { name: 'Créer', exact: true });
      const before = await baseItems().count();
      return { control, applied: async () => (await baseItems().count()) === before + 1 && enabled(control)() };
    },
  ],
  [
    'Projets : une base ajoutée par sa puce',
    'update_project',
    async () => {
      await clearProjects();
      await host.invoke('create_project', { name: 'Puces', description: '', knowledgeBaseIds: [] });
      await host.openTab('Projets');
      const project = projectItem('Puces');
      await project.locator('.context-base-item__title').click();
      const chip = project.locator('.model-chip').first();
      await chip.waitFor();
      return {
        control: chip,
        applied: async () => calls('list_projects') > 0 && (await chip.getAttribute('aria-pressed')) === 'true',
        check: async () => assert.equal(await chip.getAttribute('aria-pressed'), 'true', 'la puce est incluse'),
      };
    },
  ],
  [
    'Contexte : lier un dossier',
    'link_context_folder',
    async () => {
      await host.openTab('Contexte');
      const dir = folder({ 'note.md': '# Note\n\nUn texte court.\n' });
      // A second answer waits in case a second picker were opened.
      await host.queueDialog(dir);
      await host.queueDialog(dir);
      const control = page.locator('.source-card[data-kind="folder"]');
      const before = await linkItems().count();
      return {
        control,
        applied: async () => (await linkItems().count()) === before + 1 && enabled(control)(),
        // The queued answer left over (none when one picker opened) is taken,
        // so the next rows' pickers are not confused.
        check: async () => (calls('plugin:dialog|open') === 1 ? host.invoke('plugin:dialog|open', { options: {} }) : null),
      };
    },
  ],
  [
    'Contexte : supprimer un lien, le suivant venant sous le pointeur',
    'unlink_context_link',
    async () => {
      const dir = folder({ 'autre.md': '# Autre\n' });
      await host.queueDialog(dir);
      const before = await linkItems().count();
      await page.locator('.source-card[data-kind="folder"]').click();
      await eventually(async () => (await linkItems().count()) === before + 1, 'un lien de plus');
      await eventually(enabled(page.locator('.source-card[data-kind="folder"]')), 'les cartes libres');
      const count = before + 1;
      return {
        control: linkItems().first().getByRole('button', { name: 'Supprimer' }),
        applied: async () =>
          (await linkItems().count()) === count - 1 && enabled(linkItems().first().getByRole('button', { name: 'Supprimer' }))(),
      };
    },
  ],
  [
    'Contexte : supprimer une base, la suivante venant sous le pointeur',
    'delete_knowledge_base',
    async () => {
      await host.invoke('create_knowledge_base', { name: 'Archives', description: '' });
      await host.openTab('Contexte');
      const count = ((await host.invoke('list_knowledge_bases')).ok ?? []).length;
      await eventually(async () => (await baseItems().count()) === count, 'les bases');
      return {
        control: baseItems().first().getByRole('button', { name: 'Suppr.' }),
        applied: async () =>
          (await baseItems().count()) === count - 1 && enabled(baseItems().first().getByRole('button', { name: 'Suppr.' }))(),
      };
    },
  ],
  [
    'Modèles : Télécharger',
    'pull_model',
    async () => {
      host.bridge.answerLocally('ensure_ollama_running', () => ({ ok: true, value: null }));
      host.bridge.answerLocally('pull_model', () => ({ ok: true, value: null }));
      await host.openTab('Modèles');
      await page.getByPlaceholder('Nom Ollama personnalisé (ex. llama3.2:3b)').fill('qwen2.5:0.5b');
      const control = page.locator('.custom-pull').getByRole('button', { name: 'Télécharger' });
      return { control, applied: async () => calls('get_host_status') > 0 && enabled(control)() };
    },
  ],
  [
    'Modèles : Supprimer',
    'delete_ollama_model',
    async () => {
      host.bridge.answerLocally('delete_ollama_model', () => ({ ok: true, value: null }));
      const control = page.locator('.model-catalog__item[data-model="llama3.2:3b"]').getByRole('button', { name: 'Supprimer' });
      await control.waitFor();
      return { control, applied: async () => calls('get_host_status') > 0 && enabled(control)() };
    },
  ],
  [
    'Tableau de bord : Délier ce PC',
    'unpair_host',
    async () => {
      host.bridge.answerLocally('unpair_host', () => ({ ok: true, value: null }));
      return {
        control: page.getByRole('button', { name: 'Délier ce PC' }),
        applied: async () => (await page.getByRole('heading', { name: 'Lier votre compte' }).count()) === 1,
      };
    },
  ],
  [
    'Appairage : Lier ce PC',
    'complete_pairing',
    async () => {
      host.bridge.answerLocally('complete_pairing', () => ({ ok: true, value: null }));
      await page.getByLabel('Code de pairing').fill('ABCD-1234');
      return {
        control: page.getByRole('button', { name: 'Lier ce PC' }),
        applied: async () => (await page.locator('.dashboard-tabs').count()) === 1,
      };
    },
  ],
];

test('a double click after a fast answer starts one piece of work, for each kind of control', async () => {
  const faults = [];
  for (const [what, command, setup] of ROWS) {
    const row = await setup();
    await row.control.waitFor();
    // A loaded machine may still be showing the last row's reload: a click on
    // a control that is still busy would start nothing at all.
    await eventually(async () => !(await row.control.isDisabled()), `${what} : le bouton libre`, 60000);
    host.bridge.clear();
    await doubleClickAfterAnswer(row.control, async () => calls(command) >= 1 && (await row.applied()), what);
    if (calls(command) !== 1) faults.push(`${what} : ${command} demandé ${String(calls(command))} fois`);
    if (row.check) await row.check().catch((failure) => faults.push(`${what} : ${failure.message}`));
  }
  assert.deepEqual(faults, []);
});

// The code field sends the pairing on Enter: a refused code answered at once,
// then the key's repeats, send nothing more.
test('Enter held in the pairing code field sends one pairing', async () => {
  host.bridge.answerLocally('complete_pairing', () => ({ ok: false, error: 'Code de pairing expiré ou inconnu' }));
  await page.getByRole('button', { name: 'Délier ce PC' }).click();
  const field = page.getByLabel('Code de pairing');
  await field.fill('ZZZZ-0000');
  host.bridge.clear();
  await field.focus();
  await page.keyboard.down('Enter');
  await eventually(async () => (await page.locator('.error-banner').count()) === 1, 'le refus montré');
  await eventually(async () => !(await page.getByRole('button', { name: 'Lier ce PC' }).isDisabled()), 'le bouton libre');
  for (let i = 0; i < 5; i += 1) await page.keyboard.down('Enter');
  await page.keyboard.up('Enter');
  await page.waitForTimeout(settleMs);
  assert.equal(calls('complete_pairing'), 1);
});
