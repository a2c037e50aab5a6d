// Text typed key by key, 20 ms a key, and its create or save button clicked
// at once: what the host stores is the whole text, for every such control of
// the page, also when the last keys reach the page after the click. Each
// control is tried a few times, the stored text read back through the host's
// own commands.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, startPairedHost } from './views49_support.mjs';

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
];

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
