import { test } from 'node:test';
import assert from 'node:assert/strict';
import { auditActionLabel, auditDetailLine, formatAuditDate } from '../src/audit.js';
import { errorText, shortenPath } from '../src/bridge.js';
import { pageConfig } from '../src/config.js';
import { readPrNumber } from '../src/review.js';

process.env.TZ = 'UTC';

test('audit detail line, first key that applies', () => {
  const long = 'x'.repeat(100);
  const cases = [
    [null, null],
    ['', null],
    ['{"filename":"notes.md","knowledgeBaseId":"kb","chunkCount":3}', 'notes.md'],
    ['{"filename":"src/a.rs","error":"Limite de 50 documents par base atteinte","count":3}', 'src/a.rs — Limite de 50 documents par base atteinte'],
    ['{"filename":"b.md","error":""}', 'b.md'],
    ['{"reason":"gone","relativePath":"docs/a.txt","linkId":"l"}', 'docs/a.txt'],
    ['{"contextIds":["a","b","c"],"model":"m"}', '3 base(s) de contexte'],
    ['{"contextIds":[]}', '0 base(s) de contexte'],
    ['{"path":"C:\\\\src","linkType":"folder"}', 'C:\\src'],
    ['{"filename":7,"path":"p"}', 'p'],
    ['{"documentCount":4}', null],
    ['[1,2]', null],
    ['42', null],
    ['null', null],
    [long, 'x'.repeat(80)],
    ['pas du json', 'pas du json'],
  ];
  for (const [details, want] of cases) assert.equal(auditDetailLine(details), want, String(details));
  assert.deepEqual(['index', 'index_error', 'delete', 'agent_access', 'patch'].map(auditActionLabel), [
    'Indexation',
    "Erreur d'indexation",
    'Suppression',
    'Accès agent',
    'patch',
  ]);
  assert.equal(formatAuditDate('2026-03-02T09:05:41Z'), '02 mars, 09:05');
  assert.equal(formatAuditDate('hier'), 'hier');
});

test('pull request number: leading blanks, a sign, then digits only', () => {
  const cases = [
    ['42', 42],
    ['   42', 42],
    ['42abc', 42],
    ['+7', 7],
    ['-3', -3],
    ['\t 12 34', 12],
    ['', null],
    ['   ', null],
    ['abc42', null],
    ['#42', null],
    ['4.2', 4],
    ['٤٢', null],
    ['4294967296', 4294967296],
  ];
  for (const [text, want] of cases) assert.equal(readPrNumber(text), want, JSON.stringify(text));
});

test('shortenPath keeps the end whole, never half a character', () => {
  const p48 = 'C:\\Users\\alice\\' + 'd'.repeat(33);
  const cases = [
    [p48, 48, p48],
    [p48 + 'x', 48, '…' + (p48 + 'x').slice(-47)],
    ['/srv/dépôts/projet/src/main.rs', 10, '…c/main.rs'],
    ['😀😀', 4, '😀😀'],
    ['a😀b', 3, '…b'],
    ['/docs/😀😀😀', 6, '…😀😀'],
    ['/docs/😀😀😀', 7, '…😀😀😀'],
  ];
  for (const [text, limit, want] of cases) {
    const got = shortenPath(text, limit);
    assert.equal(got, want, `${text} / ${limit}`);
    assert.ok(got.length <= limit);
    if (got !== text) assert.ok(!/^…[\udc00-\udfff]/.test(got), `${text} / ${limit}`);
  }
});

test('errorText removes a leading "Error:" in any case and its blanks only', () => {
  const cases = [
    ['Error:  Ollama absent', 'Ollama absent'],
    ['eRrOr:x', 'x'],
    ['Erreur : texte', 'Erreur : texte'],
    ['Échec — Error: plus loin', 'Échec — Error: plus loin'],
  ];
  for (const [input, want] of cases) assert.equal(errorText(input), want);
  assert.equal(errorText(new Error('Error: objet')), 'objet');
});

test('the page configuration comes from the bridge, without trailing slashes', () => {
  globalThis.window = {
    __TOLVARANIX__: { config: { siteUrl: 'https://site.example/', backendUrl: 'https://api.example', modelRegistryUrl: 'http://127.0.0.1:5/' } },
  };
  try {
    assert.deepEqual(pageConfig(), { siteUrl: 'https://site.example', backendUrl: 'https://api.example', modelRegistryUrl: 'http://127.0.0.1:5' });
    globalThis.window = {};
    assert.deepEqual(pageConfig(), { siteUrl: '', backendUrl: '', modelRegistryUrl: '' });
  } finally {
    delete globalThis.window;
  }
});
