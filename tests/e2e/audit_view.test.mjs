// The "Journal" tab against the real host core's audit journal, in the
// Paris time zone.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, startPairedHost } from './views49_support.mjs';

let host;
let page;

before(async () => {
  host = await startPairedHost({ timezoneId: 'Europe/Paris' });
  page = host.page;
  // Two real entries: knowledge bases deleted.
  for (const name of ['Éphémère', 'Passagère']) {
    const base = (await host.invoke('create_knowledge_base', { name, description: '' })).ok;
    await host.invoke('delete_knowledge_base', { id: base.id });
  }
});

after(async () => {
  await host?.stop();
});

const chip = (label) => page.locator('.chip-filter', { hasText: new RegExp(`^${label}$`) });
const refresh = () => page.locator('.panel__head .btn-ghost');
const actions = () => page.locator('.audit-list__action').allTextContents();

async function openJournal() {
  await host.openTab('Journal');
  await eventually(async () => (await refresh().textContent()) === 'Actualiser', 'premier chargement fini');
}

test('the journal lists the host entries; filters send their action, "Toutes" null', async () => {
  host.bridge.clear();
  await openJournal();
  assert.equal(await page.locator('.panel h2').textContent(), "Journal d'audit local");
  assert.equal(
    await page.locator('.panel > p.muted').textContent(),
    'Historique des indexations, suppressions et accès agent au contexte — stocké uniquement sur ce PC.',
  );
  assert.deepEqual(await page.locator('.chip-filter').allTextContents(), ['Toutes', 'Indexation', 'Erreurs', 'Suppressions', 'Accès agent']);
  assert.deepEqual(await page.locator('.chip-filter--active').allTextContents(), ['Toutes']);
  assert.deepEqual(host.bridge.calls('list_audit_log'), [{ limit: 100, actionFilter: null }]);
  assert.deepEqual(await actions(), ['Suppression', 'Suppression']);
  const first = page.locator('.audit-list__item').first();
  assert.equal(await first.locator('.audit-list__target').textContent(), 'knowledge_base');
  assert.equal(await first.locator('.audit-list__detail').count(), 0);
  assert.match(await first.locator('.audit-list__time').textContent(), /^\d{2} [a-zéû]+\.?, \d{2}:\d{2}$/);

  host.bridge.clear();
  await chip('Erreurs').click();
  await page.locator('.panel__empty').waitFor();
  assert.equal(await page.locator('.panel__empty').textContent(), 'Aucune entrée pour le moment.');
  assert.deepEqual(await page.locator('.chip-filter--active').allTextContents(), ['Erreurs']);
  await chip('Erreurs').click();
  await chip('Suppressions').click();
  await eventually(async () => (await actions()).length === 2, 'les suppressions');
  await chip('Toutes').click();
  await eventually(async () => (await refresh().textContent()) === 'Actualiser', 'chargement fini');
  assert.deepEqual(host.bridge.calls('list_audit_log'), [
    { limit: 100, actionFilter: 'index_error' },
    { limit: 100, actionFilter: 'delete' },
    { limit: 100, actionFilter: null },
  ]);

  // A new entry shows after "Actualiser".
  const base = (await host.invoke('create_knowledge_base', { name: 'Tardive', description: '' })).ok;
  await host.invoke('delete_knowledge_base', { id: base.id });
  await refresh().click();
  await eventually(async () => (await actions()).length === 3, 'la nouvelle entrée');
});

test('overlapping filters show the last one chosen, loading until its answer', async () => {
  await openJournal();
  const older = host.bridge.hold('list_audit_log', (args) => args.actionFilter === 'delete');
  await chip('Suppressions').click();
  await older.reached;
  assert.equal(await refresh().textContent(), '…');
  assert.equal(await refresh().isDisabled(), true);
  const newer = host.bridge.hold('list_audit_log', (args) => args.actionFilter === 'index');
  await chip('Indexation').click();
  await newer.reached;
  await older.release();
  await host.invoke('plugin:app|version');
  await page.waitForTimeout(150);
  // The older answer is dropped and the newer one is still awaited.
  assert.equal(await refresh().textContent(), '…');
  assert.equal(await page.locator('.panel__empty').count(), 0);
  await newer.release();
  await page.locator('.panel__empty').waitFor();
  assert.equal(await refresh().textContent(), 'Actualiser');
  assert.deepEqual(await page.locator('.chip-filter--active').allTextContents(), ['Indexation']);
  assert.deepEqual(await actions(), []);
});

test('entry texts: fr-FR dates in local time, labels, details and what cannot be read', async () => {
  const entries = [
    { id: '1', action: 'index', targetType: 'document', targetId: 'd', details: '{"filename":"notes.md","chunkCount":3}', createdAt: '2026-12-15T13:05:00Z' },
    { id: '2', action: 'agent_access', targetType: 'chat', targetId: null, details: '{"contextIds":["a","b","c"],"model":"m"}', createdAt: '2026-07-01T22:30:00Z' },
    { id: '3', action: 'agent_access', targetType: 'chat', targetId: null, details: '{"contextIds":[]}', createdAt: 'pas une date' },
    { id: '4', action: 'patch_mystere', targetType: '', targetId: null, details: `pas du json ${'x'.repeat(100)}`, createdAt: '2026-01-05T08:00:00Z' },
    { id: '5', action: 'delete', targetType: 'context_link', targetId: 'l', details: '{"path":"/srv/depots/app","linkType":"repo"}', createdAt: '2026-03-29T01:30:00Z' },
  ];
  host.bridge.rewrite('list_audit_log', (reply) => ({ ...reply, value: entries }));
  try {
    await openJournal();
    const rows = await page.locator('.audit-list__item').evaluateAll((items) =>
      items.map((li) => [...li.children].map((c) => `${c.className}=${c.textContent}`)),
    );
    assert.deepEqual(rows, [
      ['audit-list__action=Indexation', 'audit-list__time=15 déc., 14:05', 'muted audit-list__target=document', 'audit-list__detail=notes.md'],
      ['audit-list__action=Accès agent', 'audit-list__time=02 juil., 00:30', 'muted audit-list__target=chat', 'audit-list__detail=3 base(s) de contexte'],
      ['audit-list__action=Accès agent', 'audit-list__time=pas une date', 'muted audit-list__target=chat', 'audit-list__detail=0 base(s) de contexte'],
      ['audit-list__action=patch_mystere', 'audit-list__time=05 janv., 09:00', `audit-list__detail=${`pas du json ${'x'.repeat(100)}`.slice(0, 80)}`],
      ['audit-list__action=Suppression', 'audit-list__time=29 mars, 03:30', 'muted audit-list__target=context_link', 'audit-list__detail=/srv/depots/app'],
    ]);
  } finally {
    host.bridge.rewrite('list_audit_log', null);
  }
});

test('a failed load keeps the entries shown and tells why under the list', async () => {
  await openJournal();
  const before = await actions();
  assert.ok(before.length > 0);
  host.bridge.rewrite('list_audit_log', (reply) => ({ kind: 'reply', id: reply.id, ok: false, error: 'Journal illisible' }));
  try {
    await refresh().click();
    await page.locator('.error-line').waitFor();
    assert.equal(await page.locator('.error-line').textContent(), 'Journal illisible');
    assert.deepEqual(await actions(), before);
  } finally {
    host.bridge.rewrite('list_audit_log', null);
  }
  await refresh().click();
  await eventually(async () => (await page.locator('.error-line').count()) === 0, "l'erreur effacée");
});
