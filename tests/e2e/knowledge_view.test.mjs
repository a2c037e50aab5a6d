// The "Contexte" tab against the real host core: bases, sources linked from
// temp folders and a real git repository, file types, re-index jobs, the
// advanced block, and export/import through scripted pickers. The tests run
// in order on one host and build on each other's bases.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openTab, startViewsHost, tempFolder } from './views_support.mjs';

let host;
let page;
let tap;
const folders = [];

before(async () => {
  host = await startViewsHost();
  ({ page, tap } = host);
  await openTab(page, 'Contexte', 'Base de données IA');
});

after(async () => {
  for (const f of folders) f.remove();
  await host?.stop();
});

const folder = (prefix, files) => {
  const f = tempFolder(prefix, files);
  folders.push(f);
  return f;
};

// A failure the view shows, wherever it is.
const errorLine = () => page.locator('section.panel .error-line[role="alert"]');
const card = (kind) => page.locator(`.source-card[data-kind="${kind}"]`);
const linkItem = (kind) => page.locator('.context-sources__item').filter({ has: page.locator('strong', { hasText: kind }) });
const docsLink = () => page.locator('.context-sources__item', { hasText: docs.path });
const baseItems = () => page.locator('.context-list > li');

// The answer of the last call of `cmd`, once it has come.
async function replyOf(cmd, from = 0) {
  for (;;) {
    const call = tap.of(cmd).slice(from).find((c) => c.reply);
    if (call) return call.reply;
    await page.waitForTimeout(50);
  }
}

// The indexing action has ended: the cards are usable again.
const idle = () => page.waitForFunction(() => [...document.querySelectorAll('.source-card')].every((b) => !b.disabled));

const texts = (locator) => locator.evaluateAll((els) => els.map((e) => e.textContent));

let docs;

test('with no base: no list, the picker; "Dossier" creates "Ma base IA" and links the folder, then "Indexé"', async () => {
  assert.equal(await baseItems().count(), 0);
  assert.equal(await page.locator('.source-picker h3').textContent(), 'Choisissez la source de votre base de données IA');
  assert.equal(await page.locator('.context-sources').count(), 0);

  docs = folder('tlx-docs-', { 'notes.txt': 'Bonjour le monde', 'guide.md': '# Titre\nTexte du guide', 'image.bin': 'x' });
  await host.queueDialog(docs.path);
  await card('folder').click();
  await page.locator('.context-sources__meta', { hasText: 'Indexé' }).waitFor();
  assert.equal(await docsLink().locator('.context-sources__meta').textContent(), 'Indexé · 2 doc(s)');
  assert.deepEqual(await texts(baseItems().locator('strong')), ['Ma base IA']);
  await page.waitForFunction(() => document.querySelector('.context-list__btn .muted')?.textContent === '2 doc(s) · ready');
  assert.equal(await page.locator('.context-list__item--active strong').textContent(), 'Ma base IA');

  const created = tap.of('create_knowledge_base')[0];
  assert.deepEqual(created.args, { name: 'Ma base IA', description: '' });
  const linked = tap.of('link_context_folder')[0];
  assert.deepEqual(linked.args, { kbId: created.reply.value.id, path: docs.path, recursive: true });
  const order = tap.calls.map((c) => c.cmd).filter((c) => ['ensure_embedding_model', 'create_knowledge_base', 'plugin:dialog|open', 'link_context_folder'].includes(c));
  // The base is made without the model; the link's command gets the model itself.
  assert.deepEqual(order, ['create_knowledge_base', 'plugin:dialog|open', 'link_context_folder']);
});

test('file types: the last one stays ("Au moins une extension doit rester active."), a checked one is appended', async () => {
  const box = (ext) => docsLink().getByLabel(` .${ext}`, { exact: true });
  assert.equal(await docsLink().getByRole('group', { name: 'Types de fichiers indexés' }).count(), 1);
  for (const ext of ['md', 'pdf', 'docx', 'png', 'jpg', 'jpeg']) {
    await box(ext).click();
    await idle();
    await page.waitForFunction((e) => {
      const input = [...document.querySelectorAll('.context-sources__item label')].find((l) => l.textContent === ` .${e}`)?.querySelector('input');
      return input && !input.checked;
    }, ext);
  }
  const sent = tap.of('set_context_link_extensions');
  assert.deepEqual(sent.at(-1).args.allowedExtensions, ['txt']);
  assert.equal(await docsLink().locator('.context-sources__meta').textContent(), 'Indexé · 1 doc(s)');

  await box('txt').click();
  assert.equal(await errorLine().textContent(), 'Au moins une extension doit rester active.');
  assert.equal(tap.of('set_context_link_extensions').length, sent.length, 'nothing is sent');
  assert.equal(await box('txt').isChecked(), true);

  await box('md').click();
  await idle();
  assert.deepEqual(tap.of('set_context_link_extensions').at(-1).args.allowedExtensions, ['txt', 'md']);
  await page.waitForFunction(() => document.querySelector('.context-sources__meta')?.textContent === 'Indexé · 2 doc(s)');
  assert.equal(await errorLine().count(), 0, 'the action cleared the old error');
});

test('a git repository links without type boxes; a plain folder is refused', async () => {
  const repo = folder('tlx-repo-', { 'src/app.js': 'export function bonjour() {\n  return 1;\n}\n', 'README.md': '# Dépôt\n' });
  const git = (...args) => spawnSync('git', ['-c', 'user.name=Banc', '-c', 'user.email=banc@exemple.test', ...args], { cwd: repo.path, encoding: 'utf8' });
  assert.equal(git('init', '-q').status, 0);
  assert.equal(git('add', '.').status, 0);
  assert.equal(git('commit', '-q', '-m', 'premier').status, 0);

  await host.queueDialog(repo.path);
  await card('repo').click();
  await linkItem('Dépôt Git').waitFor();
  await idle();
  const item = linkItem('Dépôt Git');
  assert.match(await item.locator('.context-sources__meta').textContent(), /^Indexé · \d+ doc\(s\)( · \d+ symbole\(s\))?$/);
  assert.equal(await item.getByRole('group', { name: 'Types de fichiers indexés' }).count(), 0);
  assert.deepEqual(tap.of('link_context_repo').at(-1).args, { kbId: tap.of('create_knowledge_base')[0].reply.value.id, path: repo.path });

  const plain = folder('tlx-plain-', { 'a.txt': 'rien' });
  await host.queueDialog(plain.path);
  await card('repo').click();
  await errorLine().waitFor();
  assert.equal(await errorLine().textContent(), "Ce dossier n'est pas un dépôt Git (.git introuvable). Choisissez la racine du repo.");
  assert.equal(await page.locator('.source-picker .error-line[role="alert"]').count(), 1, 'under the source cards');
  await idle();
});

test('re-index: a fast job ends with its last message shown while it waits; a failed job shows its message', async () => {
  writeFileSync(join(docs.path, 'notes.txt'), 'Un texte tout neuf pour la réindexation');
  const release = host.modelServer.holdEmbeddings();
  const before = tap.of('sync_context_link').length;
  await docsLink().getByRole('button', { name: 'Réindexer' }).click();
  await page.locator('.context-job').waitFor();
  assert.equal(await page.locator('.source-picker > p.muted:not(.source-picker__lead):not(.context-job)').textContent(), 'Indexation en cours…');
  // The sync's count of files, held at the first embedding.
  await page.waitForFunction(() => /^Indexation : \d+ \/ \d+$/.test(document.querySelector('.context-job')?.textContent ?? ''));
  assert.equal(await card('file').isDisabled(), true);
  release();
  await idle();
  assert.equal(await errorLine().count(), 0);
  assert.equal(await page.locator('.context-job').count(), 0);
  assert.equal(tap.of('sync_context_link').length, before + 1);
  // The links, then the documents, come again once the job is done. The
  // status events while it ran may ask the lists too, so only what the page
  // asked after the job's end counts.
  const jobId = tap.of('sync_context_link').at(-1).reply?.value;
  const done = tap.events.find((e) => e.name === 'background-job-done' && e.payload?.id === jobId);
  assert.ok(done, 'the end of the re-index job reached the page');
  const after = tap.calls.slice(done.at).map((c) => c.cmd).filter((c) => c.startsWith('list_context'));
  const links = after.indexOf('list_context_links');
  assert.ok(links >= 0 && after.indexOf('list_context_documents', links + 1) > links, after.join(', '));

  // The folder is gone: the host's job fails and says why.
  const gone = folder('tlx-gone-', { 'x.txt': 'bientôt supprimé' });
  await host.queueDialog(gone.path);
  await card('folder').click();
  await page.locator('.context-sources__item', { hasText: gone.path.slice(-20) }).waitFor();
  await idle();
  rmSync(gone.path, { recursive: true, force: true });
  await page.locator('.context-sources__item', { hasText: gone.path.slice(-20) }).getByRole('button', { name: 'Réindexer' }).click();
  await errorLine().waitFor();
  assert.equal(await errorLine().textContent(), `Chemin introuvable : ${gone.path}`);
  // Beside the link whose sync failed.
  const goneItem = page.locator('.context-sources__item', { hasText: gone.path.slice(-20) });
  assert.equal(await goneItem.locator('.error-line[role="alert"]').count(), 1);
  await idle();
});

test('re-index: a cancelled job shows "Indexation annulée" and ends busy', async () => {
  writeFileSync(join(docs.path, 'guide.md'), '# Titre\nUne autre version');
  const release = host.modelServer.holdEmbeddings();
  const from = tap.of('sync_context_link').length;
  await docsLink().getByRole('button', { name: 'Réindexer' }).click();
  const reply = await replyOf('sync_context_link', from);
  // The window cannot cancel a job itself: the host's event is sent as it would be.
  await host.emit('background-job-update', { id: reply.value, kind: 'context.sync', status: 'cancelled', message: 'Annulé', progress: 0 });
  await errorLine().waitFor();
  assert.equal(await errorLine().textContent(), 'Indexation annulée');
  await idle();
  release();
  // The real end of that job, later, changes nothing.
  await page.waitForTimeout(500);
  assert.equal(await errorLine().textContent(), 'Indexation annulée');
});

test('pause and resume; a link removed after its confirmation', async () => {
  const item = page.locator('.context-sources__item').first();
  await item.getByRole('button', { name: 'Pause' }).click();
  await item.getByRole('button', { name: 'Reprendre' }).waitFor();
  assert.match(await item.locator('.context-sources__meta').textContent(), /^En pause · /);
  assert.deepEqual(tap.of('set_context_link_enabled').at(-1).args.enabled, false);
  await item.getByRole('button', { name: 'Reprendre' }).click();
  await item.getByRole('button', { name: 'Pause' }).waitFor();

  const count = await page.locator('.context-sources__item').count();
  const asked = [];
  const onDialog = (dialog) => {
    asked.push(dialog.message());
    asked.length === 1 ? dialog.dismiss() : dialog.accept();
  };
  page.on('dialog', onDialog);
  const last = page.locator('.context-sources__item').last();
  await last.getByRole('button', { name: 'Supprimer' }).click();
  await page.waitForTimeout(200);
  assert.equal(tap.of('unlink_context_link').length, 0, 'refused: nothing sent');
  await last.getByRole('button', { name: 'Supprimer' }).click();
  await page.waitForFunction((n) => document.querySelectorAll('.context-sources__item').length === n - 1, count);
  page.off('dialog', onDialog);
  assert.deepEqual(asked, [
    'Supprimer ce lien ? Les fichiers sur le disque ne seront pas touchés.',
    'Supprimer ce lien ? Les fichiers sur le disque ne seront pas touchés.',
  ]);
});

test('"Créer" is disabled while it runs and selects the new base; a base switched while its documents load shows only the new one', async () => {
  const first = tap.of('create_knowledge_base')[0].reply.value.id;
  await page.getByRole('button', { name: 'Options avancées' }).click();
  await page.locator('.context-advanced li', { hasText: 'notes.txt' }).waitFor();

  await page.getByLabel('Nom de la base (ex. Mon projet)').fill('  Projet X ');
  const holdCreate = tap.hold((c) => c.cmd === 'create_knowledge_base');
  await page.getByRole('button', { name: 'Créer' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('button')].find((b) => b.textContent === 'Créer')?.disabled);
  // The button is disabled before its command reaches the tap: wait for the
  // command, then check that no second one follows.
  while (tap.of('create_knowledge_base').length < 2) await page.waitForTimeout(50);
  await page.waitForTimeout(200);
  assert.equal(tap.of('create_knowledge_base').length, 2);
  holdCreate.release();
  await page.waitForFunction(() => document.querySelector('.context-list__item--active strong')?.textContent === 'Projet X');
  assert.equal(await page.getByLabel('Nom de la base (ex. Mon projet)').inputValue(), '');
  assert.equal(await page.getByRole('button', { name: 'Créer' }).isDisabled(), false);
  assert.deepEqual(tap.of('create_knowledge_base')[1].args, { name: 'Projet X', description: '' });
  await page.locator('.context-advanced li', { hasText: "Aucun document indexé pour l'instant." }).waitFor();
  assert.equal(await page.locator('.context-sources').count(), 0);

  // Back to the first base, whose lists are held, then on to "Projet X" again.
  const held = tap.hold((c) => (c.cmd === 'list_context_documents' || c.cmd === 'list_context_links') && c.args.kbId === first);
  await page.locator('.context-list__btn', { hasText: 'Ma base IA' }).click();
  await page.waitForFunction(() => document.querySelector('.context-list__item--active strong')?.textContent === 'Ma base IA');
  for (;;) {
    if (held.count() >= 2) break;
    await page.waitForTimeout(50);
  }
  await page.locator('.context-list__btn', { hasText: 'Projet X' }).click();
  await page.locator('.context-advanced li', { hasText: "Aucun document indexé pour l'instant." }).waitFor();
  held.release();
  await page.waitForTimeout(500);
  assert.equal(await page.locator('.context-advanced li', { hasText: 'notes.txt' }).count(), 0);
  assert.equal(await page.locator('.context-sources').count(), 0);
  assert.deepEqual(await texts(page.locator('.context-advanced li')), ["Aucun document indexé pour l'instant."]);
});

test('an unsaved instruction stays while its base stays selected; saved, it is the stored one', async () => {
  const editor = page.getByLabel('Instruction système');
  const save = page.getByRole('button', { name: "Enregistrer l'instruction" });
  assert.equal(await save.isDisabled(), true);
  await editor.fill('Réponds en français.  ');
  assert.equal(await save.isDisabled(), false);
  // A bases reload (the same base chosen again) keeps the edit.
  const reloads = tap.of('list_knowledge_bases').length;
  await page.locator('.context-list__btn', { hasText: 'Projet X' }).click();
  while (!tap.of('list_knowledge_bases').slice(reloads).some((c) => c.reply)) await page.waitForTimeout(50);
  await page.waitForTimeout(200);
  assert.equal(await editor.inputValue(), 'Réponds en français.  ');
  assert.equal(await save.isDisabled(), false);

  await save.click();
  await page.waitForFunction(() => [...document.querySelectorAll('button')].find((b) => b.textContent === "Enregistrer l'instruction")?.disabled);
  // The text is read once its keys have stopped coming, a moment after the click.
  for (let i = 0; i < 400 && tap.of('set_knowledge_base_system_instruction').length === 0; i += 1) await page.waitForTimeout(50);
  assert.deepEqual(tap.of('set_knowledge_base_system_instruction').at(-1).args.systemInstruction, 'Réponds en français.  ');

  // Another base, then back: the stored text.
  await page.locator('.context-list__btn', { hasText: 'Ma base IA' }).click();
  await page.waitForFunction(() => document.querySelector('.context-instruction')?.value === '');
  await page.locator('.context-list__btn', { hasText: 'Projet X' }).click();
  await page.waitForFunction(() => document.querySelector('.context-instruction')?.value === 'Réponds en français.  ');
});

test('export then import round trip through the pickers; cancelled pickers do nothing', async () => {
  const out = folder('tlx-export-', {});
  const zip = join(out.path, 'base-contexte.zip');
  await host.queueDialog(null);
  const exportButton = page.locator('.context-list > li', { hasText: 'Ma base IA' }).getByRole('button', { name: 'Export' });
  await exportButton.click();
  await replyOf('plugin:dialog|save');
  await page.waitForTimeout(200);
  assert.equal(tap.of('export_knowledge_base').length, 0);

  await host.queueDialog(zip);
  await exportButton.click();
  const exported = await replyOf('export_knowledge_base');
  assert.equal(exported.ok, true, JSON.stringify(exported));
  assert.deepEqual(tap.of('plugin:dialog|save').at(-1).args.options, {
    title: 'Exporter la base',
    defaultPath: 'base-contexte.zip',
    filters: [{ name: 'ZIP', extensions: ['zip'] }],
  });
  assert.ok(existsSync(zip));
  assert.equal(readFileSync(zip).subarray(0, 2).toString('latin1'), 'PK');
  assert.equal(await errorLine().count(), 0, 'an export shows nothing');

  const active = await page.locator('.context-list__item--active strong').textContent();
  await host.queueDialog(zip);
  await page.getByRole('button', { name: 'Importer ZIP' }).click();
  await page.locator('.context-list strong', { hasText: 'Import' }).waitFor();
  assert.deepEqual(tap.of('plugin:dialog|open').at(-1).args.options, { title: 'Importer une base', filters: [{ name: 'ZIP', extensions: ['zip'] }], multiple: false });
  assert.deepEqual(tap.of('import_knowledge_base').at(-1).args, { zipPath: zip });
  assert.equal(await page.locator('.context-list__item--active strong').textContent(), active, 'the imported base is not selected');
  assert.deepEqual(await texts(baseItems().locator('strong')), ['Import', 'Projet X', 'Ma base IA']);
});

test('deleting the selected base selects the newest remaining; deleting the last leaves no list', async () => {
  const asked = [];
  const onDialog = (dialog) => {
    asked.push(dialog.message());
    dialog.accept();
  };
  page.on('dialog', onDialog);
  await page.locator('.context-list__btn', { hasText: 'Projet X' }).click();
  await page.locator('.context-list > li', { hasText: 'Projet X' }).getByRole('button', { name: 'Suppr.' }).click();
  await page.waitForFunction(() => document.querySelector('.context-list__item--active strong')?.textContent === 'Import');
  assert.deepEqual(await texts(baseItems().locator('strong')), ['Import', 'Ma base IA']);
  for (const name of ['Import', 'Ma base IA']) {
    await page.locator('.context-list > li', { hasText: name }).getByRole('button', { name: 'Suppr.' }).click();
    await page.waitForFunction((n) => ![...document.querySelectorAll('.context-list strong')].some((s) => s.textContent === n), name);
  }
  page.off('dialog', onDialog);
  assert.equal(await baseItems().count(), 0);
  assert.equal(await page.locator('.context-sources').count(), 0);
  assert.equal(await page.locator('.source-picker').count(), 1);
  assert.deepEqual(new Set(asked), new Set(['Supprimer cette base et tous ses documents indexés ?']));
});
