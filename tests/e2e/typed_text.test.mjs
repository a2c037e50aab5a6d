// Text typed key by key, 20 ms a key, and its create or save button clicked
// at once: what the host stores is the whole text, for every such control of
// the page. Each control is tried a few times, with texts of different
// lengths, the stored text read back through the host's own commands.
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
const TRIES = 3;

const stored = async (command) => (await host.invoke(command)).ok ?? [];
const baseItems = () => page.locator('.context-list > li');
const projectItem = (name) =>
  page.locator('.context-base-item').filter({ has: page.locator('.context-base-item__title', { hasText: name }) });

// Types `text` into `field` key by key, then clicks `button` with no pause.
async function typeThenClick(field, text, button) {
  await field.click();
  await page.keyboard.type(text, { delay: KEY_MS });
  await button.click({ delay: 0, noWaitAfter: true });
}

async function clearStores() {
  for (const p of await stored('list_projects')) await host.invoke('delete_project', { id: p.id });
  for (const b of await stored('list_knowledge_bases')) await host.invoke('delete_knowledge_base', { id: b.id });
}

// [control, text of try i, act(text) → the stored text once it is there]
const ROWS = [
  [
    'Contexte : nom de la base, Créer',
    (i) => `FacturationA${'BCDEFGH'.slice(0, i + 3)}`,
    async (text) => {
      await host.openTab('Contexte');
      const button = page.locator('.context-create').getByRole('button', { name: 'Créer', exact: true });
      await eventually(async () => !(await button.isDisabled()), 'Créer libre');
      const before = new Set((await stored('list_knowledge_bases')).map((b) => b.id));
      await typeThenClick(page.getByPlaceholder('Nom de la base (ex. Mon projet)'), text, button);
      await eventually(async () => (await stored('list_knowledge_bases')).some((b) => !before.has(b.id)), 'une base de plus');
      return (await stored('list_knowledge_bases')).find((b) => !before.has(b.id)).name;
    },
  ],
  [
    "Contexte : instruction système de la base, Enregistrer l'instruction",
    (i) => `Réponds toujours avec politesse${'!'.repeat(i + 1)}`,
    async (text) => {
      const base = (await host.invoke('create_knowledge_base', { name: `Instruction ${text.length}`, description: '' })).ok;
      await host.openTab('Contexte');
      await baseItems().filter({ hasText: base.name }).locator('.context-list__btn').click();
      const toggle = page.locator('.context-advanced-toggle');
      if ((await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click();
      const field = page.getByLabel('Instruction système', { exact: true });
      await field.waitFor();
      await eventually(async () => (await field.inputValue()) === '', 'le champ vide de la base');
      await typeThenClick(field, text, page.getByRole('button', { name: "Enregistrer l'instruction" }));
      const read = async () => (await stored('list_knowledge_bases')).find((b) => b.id === base.id)?.systemInstruction ?? '';
      await eventually(async () => (await read()) !== '', "l'instruction enregistrée");
      return read();
    },
  ],
  [
    'Projets : nom du projet, Créer',
    (i) => `Comptabilité annuelle ${String(i + 1)}`,
    async (text) => {
      await host.openTab('Projets');
      const button = page.getByRole('button', { name: 'Créer', exact: true });
      await eventually(async () => !(await button.isDisabled()), 'Créer libre');
      const before = new Set((await stored('list_projects')).map((p) => p.id));
      await typeThenClick(page.getByPlaceholder('Nouveau projet'), text, button);
      await eventually(async () => (await stored('list_projects')).some((p) => !before.has(p.id)), 'un projet de plus');
      return (await stored('list_projects')).find((p) => !before.has(p.id)).name;
    },
  ],
  [
    "Projets : instruction système du projet, Enregistrer l'instruction",
    (i) => `Tu es un assistant juridique précis${'.'.repeat(i + 1)}`,
    async (text) => {
      const name = `Juridique ${String(text.length)}`;
      const project = (await host.invoke('create_project', { name, description: '', knowledgeBaseIds: [] })).ok;
      await host.openTab('Projets');
      await projectItem(name).locator('.context-base-item__title').click();
      const field = projectItem(name).locator('.context-instruction');
      await field.waitFor();
      await typeThenClick(field, text, projectItem(name).getByRole('button', { name: "Enregistrer l'instruction" }));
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
      const got = await act(text).catch((failure) => `(échec : ${failure.message})`);
      if (got !== text) faults.push(`${control} : tapé ${JSON.stringify(text)}, enregistré ${JSON.stringify(got)}`);
    }
  }
  assert.deepEqual(faults, []);
});
