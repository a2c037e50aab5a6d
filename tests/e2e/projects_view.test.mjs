// The "Projets" tab against the real host core and its stores.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, startPairedHost } from './views49_support.mjs';

let host;
let page;

const QUESTION = 'Supprimer ce projet ? Les bases de contexte ne seront pas supprimées.';

before(async () => {
  host = await startPairedHost();
  page = host.page;
});

after(async () => {
  await host?.stop();
});

const items = () => page.locator('.context-base-item');
const item = (name) => items().filter({ has: page.locator('.context-base-item__title', { hasText: name }) });
const names = () => page.locator('.context-base-item__title').allTextContents();
const hostProjects = async () => (await host.invoke('list_projects')).ok;

async function clearProjects() {
  for (const p of await hostProjects()) await host.invoke('delete_project', { id: p.id });
}

// The next confirmation dialog: its text, answered `accept`.
function nextDialog(accept) {
  return new Promise((resolve) => {
    page.once('dialog', async (dialog) => {
      const text = dialog.message();
      if (accept) await dialog.accept();
      else await dialog.dismiss();
      resolve(text);
    });
  });
}

test('create with a blank or typed name, open, delete after the exact question', async () => {
  await clearProjects();
  await host.openTab('Projets');
  await page.locator('.panel__empty').waitFor();
  assert.equal(await page.locator('.context-manager h2').textContent(), 'Projets / espaces de travail');
  assert.equal(await page.locator('.panel__empty').textContent(), 'Aucun projet — créez-en un pour grouper vos bases.');

  const field = page.getByPlaceholder('Nouveau projet');
  await field.fill('   ');
  host.bridge.clear();
  await page.getByRole('button', { name: 'Créer' }).click();
  await eventually(async () => (await names()).length === 1, 'un projet');
  assert.deepEqual(host.bridge.calls('create_project'), [{ name: 'Nouveau projet', description: '', knowledgeBaseIds: [] }]);
  assert.equal(await field.inputValue(), '');
  assert.equal(await page.locator('.panel__empty').count(), 0);

  await field.fill('  Alpha  ');
  await page.getByRole('button', { name: 'Créer' }).click();
  await eventually(async () => (await names())[0] === 'Alpha', 'Alpha en tête');
  assert.deepEqual(await names(), ['Alpha', 'Nouveau projet']);
  assert.equal(await item('Alpha').locator('p.muted').textContent(), '0 base(s) · inactif');
  assert.equal(await item('Alpha').locator('.context-docs').count(), 0);

  await item('Alpha').getByRole('button', { name: 'Ouvrir' }).click();
  await item('Alpha').getByRole('button', { name: 'Actif' }).waitFor();
  assert.equal(await item('Alpha').locator('p.muted').textContent(), '0 base(s) · projet actif');
  assert.match(await item('Alpha').getAttribute('class'), /context-base-item--active/);
  assert.equal(await item('Nouveau projet').locator('p.muted').textContent(), '0 base(s) · inactif');
  // Opening does not move it: the order is by last update.
  await item('Nouveau projet').getByRole('button', { name: 'Ouvrir' }).click();
  await item('Nouveau projet').getByRole('button', { name: 'Actif' }).waitFor();
  assert.deepEqual(await names(), ['Alpha', 'Nouveau projet']);
  assert.equal(await item('Alpha').getByRole('button', { name: 'Ouvrir' }).count(), 1);

  // Declined: nothing asked of the host.
  host.bridge.clear();
  const declined = nextDialog(false);
  await item('Nouveau projet').locator('.btn-ghost--danger').click();
  assert.equal(await declined, QUESTION);
  assert.deepEqual(host.bridge.calls('delete_project'), []);
  assert.deepEqual(await names(), ['Alpha', 'Nouveau projet']);

  // The active project, expanded, deleted: collapsed and nothing active.
  await item('Nouveau projet').locator('.context-base-item__title').click();
  await item('Nouveau projet').locator('.context-docs').waitFor();
  const accepted = nextDialog(true);
  await item('Nouveau projet').locator('.btn-ghost--danger').click();
  assert.equal(await accepted, QUESTION);
  await eventually(async () => (await names()).length === 1, 'un seul projet');
  assert.equal(await page.locator('.context-docs').count(), 0);
  assert.equal((await hostProjects()).some((p) => p.isActive), false);
  assert.equal(await item('Alpha').getByRole('button', { name: 'Ouvrir' }).count(), 1);
});

test('two quick chip clicks keep both bases; excluding the last sends an empty list', async () => {
  await clearProjects();
  const first = (await host.invoke('create_knowledge_base', { name: 'Juridique', description: '' })).ok;
  const second = (await host.invoke('create_knowledge_base', { name: 'Finance', description: '' })).ok;
  await host.invoke('create_project', { name: 'Dossiers', description: '', knowledgeBaseIds: [] });
  await host.openTab('Projets');
  await item('Dossiers').locator('.context-base-item__title').click();
  const chip = (name) => item('Dossiers').locator('.model-chip', { hasText: name });
  await chip('Juridique').waitFor();

  host.bridge.clear();
  // The first answer is held, so the second click comes before it.
  const held = host.bridge.hold('update_project');
  await chip('Juridique').click();
  await held.reached;
  await chip('Finance').click();
  await page.waitForTimeout(100);
  assert.equal(host.bridge.calls('update_project').length, 1, 'the second waits for the first answer');
  await held.release();
  await eventually(async () => (await item('Dossiers').locator('.model-chip--default').count()) === 2, 'deux bases incluses');
  const sent = host.bridge.calls('update_project');
  // The second list is built from the first answer, the new base at the end.
  const fields = { name: null, description: null, systemInstruction: null };
  assert.deepEqual(sent, [
    { id: sent[0].id, ...fields, knowledgeBaseIds: [first.id] },
    { id: sent[0].id, ...fields, knowledgeBaseIds: [first.id, second.id] },
  ]);
  assert.deepEqual([...(await hostProjects())[0].knowledgeBaseIds].sort(), [first.id, second.id].sort());
  assert.equal(await item('Dossiers').locator('p.muted').textContent(), '2 base(s) · inactif');
  assert.deepEqual(await chip('Juridique').locator('.model-chip__tag').allTextContents(), ['inclus']);

  host.bridge.clear();
  await chip('Juridique').click();
  await eventually(async () => (await item('Dossiers').locator('.model-chip--default').count()) === 1, 'une base');
  await chip('Finance').click();
  await eventually(async () => (await item('Dossiers').locator('.model-chip--default').count()) === 0, 'aucune base');
  assert.deepEqual(host.bridge.calls('update_project').map((c) => c.knowledgeBaseIds), [[second.id], []]);
  await host.invoke('delete_knowledge_base', { id: first.id });
  await host.invoke('delete_knowledge_base', { id: second.id });
});

test('the instruction: saved as typed, dropped on collapse, kept after a failed save', async () => {
  await clearProjects();
  await host.invoke('create_project', { name: 'Un', description: '', knowledgeBaseIds: [] });
  await host.invoke('create_project', { name: 'Deux', description: '', knowledgeBaseIds: [] });
  await host.openTab('Projets');
  await item('Un').locator('.context-base-item__title').click();
  assert.equal(await item('Un').locator('.panel__empty').textContent(), "Créez d'abord une base dans l'onglet Contexte.");
  const editor = item('Un').getByLabel('Instruction système du projet');
  const save = item('Un').getByRole('button', { name: "Enregistrer l'instruction" });
  assert.equal(await editor.getAttribute('placeholder'), 'Ex. : Tu es un assistant juridique…');
  assert.equal(await save.isDisabled(), true);

  await editor.fill('  Réponds en français.\n');
  assert.equal(await save.isEnabled(), true);
  host.bridge.clear();
  await save.click();
  // The text is read once its keys have stopped coming, a moment after the click.
  await eventually(async () => host.bridge.calls('update_project').length > 0 && (await save.isDisabled()), 'enregistré');
  const [sent] = host.bridge.calls('update_project');
  assert.deepEqual(sent, { id: sent.id, name: null, description: null, systemInstruction: '  Réponds en français.\n', knowledgeBaseIds: null });
  assert.equal((await hostProjects()).find((p) => p.name === 'Un').systemInstruction, '  Réponds en français.\n');
  assert.equal(await editor.inputValue(), '  Réponds en français.\n');

  // Unsaved text goes with a collapse.
  await editor.fill('brouillon');
  await item('Un').locator('.context-base-item__title').click();
  await item('Un').locator('.context-base-item__title').click();
  await eventually(
    async () => (await item('Un').getByLabel('Instruction système du projet').inputValue()) === '  Réponds en français.\n',
    "l'instruction enregistrée, de nouveau ouverte",
  );

  // The project gone behind the view: the host's refusal, text and button kept.
  await editor.fill('à garder');
  const gone = (await hostProjects()).find((p) => p.name === 'Un');
  await host.invoke('delete_project', { id: gone.id });
  await save.click();
  await page.getByRole('alert').waitFor();
  assert.notEqual(await page.getByRole('alert').textContent(), '');
  assert.equal(await editor.inputValue(), 'à garder');
  assert.equal(await save.isEnabled(), true);
});

// A reload brings the instruction as stored now; one typed in the editor
// and not saved stays, keys typed while the reload runs included.
test('a reload shows the stored instruction, unless one is being typed', async () => {
  await clearProjects();
  const project = (await host.invoke('create_project', { name: 'Conseil', description: '', knowledgeBaseIds: [] })).ok;
  const storeElsewhere = (name, systemInstruction) =>
    host.invoke('update_project', { id: project.id, name, description: null, systemInstruction, knowledgeBaseIds: null });
  await storeElsewhere(null, 'Première version');
  await host.openTab('Projets');
  await item('Conseil').locator('.context-base-item__title').click();
  const editor = page.getByLabel('Instruction système du projet');
  await eventually(async () => (await editor.inputValue()) === 'Première version', 'la première version');

  // Nothing typed: the reload (here, by "Ouvrir") shows what is stored now.
  await storeElsewhere('Conseil 2', 'Deuxième version');
  await item('Conseil').getByRole('button', { name: 'Ouvrir' }).click();
  await item('Conseil 2').getByRole('button', { name: 'Actif' }).waitFor();
  assert.equal(await editor.inputValue(), 'Deuxième version');

  // Typed, not saved: a reload that brings another stored text leaves it.
  await editor.fill('Mon brouillon');
  await storeElsewhere('Conseil 3', 'Troisième version');
  const reload = host.bridge.hold('list_projects');
  await item('Conseil 2').getByRole('button', { name: 'Actif' }).click();
  await reload.reached;
  await editor.press('End');
  await page.keyboard.type(' à finir', { delay: 20 });
  await reload.release();
  await item('Conseil 3').waitFor();
  assert.equal(await editor.inputValue(), 'Mon brouillon à finir');
  const save = item('Conseil 3').getByRole('button', { name: "Enregistrer l'instruction" });
  assert.equal(await save.isEnabled(), true);
  await save.click();
  await eventually(
    async () => (await hostProjects()).find((p) => p.id === project.id)?.systemInstruction === 'Mon brouillon à finir',
    'le brouillon enregistré',
  );
});

test('the last load started is the one shown', async () => {
  await clearProjects();
  await host.invoke('create_project', { name: 'Ancien', description: '', knowledgeBaseIds: [] });
  await host.openTab('Projets');
  await item('Ancien').waitFor();
  const stale = host.bridge.hold('list_projects');
  await item('Ancien').getByRole('button', { name: 'Ouvrir' }).click();
  await stale.reached;
  await page.getByPlaceholder('Nouveau projet').fill('Récent');
  await page.getByRole('button', { name: 'Créer' }).click();
  await eventually(async () => (await names()).includes('Récent'), 'Récent affiché');
  await stale.release();
  await host.invoke('list_projects');
  await page.waitForTimeout(200);
  assert.deepEqual(await names(), ['Récent', 'Ancien']);
  assert.equal(await item('Ancien').getByRole('button', { name: 'Actif' }).count(), 1);
});

test('with 50 projects, "Créer" shows the limit and the field keeps its text', async () => {
  await clearProjects();
  for (let i = 0; i < 50; i += 1) await host.invoke('create_project', { name: `P${i}`, description: '', knowledgeBaseIds: [] });
  await host.openTab('Projets');
  await item('P49').waitFor();
  await page.getByPlaceholder('Nouveau projet').fill('Un de trop');
  await page.getByRole('button', { name: 'Créer' }).click();
  await page.getByRole('alert').waitFor();
  assert.equal(await page.getByRole('alert').textContent(), 'Limite de 50 projets atteinte');
  assert.equal(await page.getByPlaceholder('Nouveau projet').inputValue(), 'Un de trop');
  await clearProjects();
});

test('a failed first load shows the empty text and, below it, the failure', async () => {
  host.bridge.rewrite('list_projects', (reply) => ({ kind: 'reply', id: reply.id, ok: false, error: 'Base de données illisible' }));
  try {
    await host.openTab('Projets');
    await page.getByRole('alert').waitFor();
    assert.equal(await page.locator('.panel__empty').textContent(), 'Aucun projet — créez-en un pour grouper vos bases.');
    assert.equal(await page.getByRole('alert').textContent(), 'Base de données illisible');
    assert.equal(
      await page.evaluate(() => {
        const empty = document.querySelector('.context-manager .panel__empty');
        const alert = document.querySelector('.context-manager [role="alert"]');
        return Boolean(empty.compareDocumentPosition(alert) & Node.DOCUMENT_POSITION_FOLLOWING);
      }),
      true,
    );
  } finally {
    host.bridge.rewrite('list_projects', null);
  }
});

test('"Créer" is busy until its answer: a double click makes one project', async () => {
  await clearProjects();
  await host.openTab('Projets');
  await page.locator('.panel__empty').waitFor();
  host.bridge.clear();
  const held = host.bridge.hold('create_project');
  const create = page.getByRole('button', { name: 'Créer' });
  await page.getByPlaceholder('Nouveau projet').fill('Double');
  await create.dblclick();
  await held.reached;
  assert.equal(await create.isDisabled(), true);
  await page.waitForTimeout(300);
  assert.equal(host.bridge.calls('create_project').length, 1);
  await held.release();
  await eventually(async () => (await names()).length === 1, 'le projet');
  assert.deepEqual(await names(), ['Double']);
  assert.equal((await hostProjects()).length, 1);
  assert.equal(await create.isDisabled(), false);
});

test('deleting is busy until its answer: a double click sends one deletion', async () => {
  await clearProjects();
  await host.invoke('create_project', { name: 'Seul', description: '', knowledgeBaseIds: [] });
  await host.openTab('Projets');
  await eventually(async () => (await names()).length === 1, 'le projet');
  host.bridge.clear();
  const onDialog = (dialog) => dialog.accept();
  page.on('dialog', onDialog);
  const held = host.bridge.hold('delete_project');
  const remove = item('Seul').getByRole('button', { name: 'Supprimer le projet Seul' });
  await remove.dblclick();
  await held.reached;
  assert.equal(await remove.isDisabled(), true);
  assert.equal(await item('Seul').getByRole('button', { name: 'Ouvrir' }).isDisabled(), true);
  await page.waitForTimeout(300);
  assert.equal(host.bridge.calls('delete_project').length, 1);
  await held.release();
  await eventually(async () => (await names()).length === 0, 'le projet supprimé');
  page.off('dialog', onDialog);
});
