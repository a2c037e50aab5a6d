import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  TABS,
  chatUrl,
  clientItems,
  formatAge,
  formatLatency,
  headline,
  installedVersion,
  isAirGapped,
  isDefaultChip,
  isHealthy,
  metricsLine,
  modelsEmptyText,
  serviceCards,
  statusPillClass,
  subtitle,
  updateAction,
  updateMessage,
} from '../src/dashboard/dashboardModel.js';

process.env.TZ = 'UTC';

const NOW = Date.parse('2026-01-02T15:05:00.000Z');
const ago = (s) => new Date(NOW - s * 1000).toISOString();

const status = (over = {}) => ({
  hostId: 'h-1',
  ollamaInstalled: true,
  ollamaRunning: true,
  relayConnected: true,
  cloudSynced: true,
  airGapped: false,
  models: ['llama3.2:3b'],
  defaultModel: 'llama3.2:3b',
  lastHeartbeatAt: ago(10),
  lastHeartbeatError: null,
  lastRelayError: null,
  activeSessions: 0,
  webViewers: 0,
  diskFreeGb: null,
  lastRequestMetrics: null,
  ...over,
});

test('the seven tabs in their order', () => {
  assert.deepEqual(
    TABS.map((t) => [t.key, t.label]),
    [
      ['status', 'État'],
      ['chat', 'Chat local'],
      ['models', 'Modèles'],
      ['context', 'Contexte'],
      ['review', 'Revue code'],
      ['projects', 'Projets'],
      ['audit', 'Journal'],
    ],
  );
});

test('the dashboard ages and latencies', () => {
  const ages = [
    [ago(4), "à l'instant"],
    [ago(59), 'il y a 59 s'],
    [ago(60), 'il y a 1 min'],
    [ago(3599), 'il y a 59 min'],
    [ago(3600), '14:05'],
    [ago(-90), "à l'instant"],
    ['pas une date', '—'],
    [null, '—'],
  ];
  for (const [ts, want] of ages) assert.equal(formatAge(ts, NOW), want, String(ts));
  assert.deepEqual([999, 1000, 12345].map(formatLatency), ['999 ms', '1.0 s', '12.3 s']);
});

test('healthy and the headline, by mode and services', () => {
  const cases = [
    // [setting, status, airGapped, healthy, headline]
    [false, null, false, false, 'Partiellement actif'],
    [true, null, true, false, 'Mode air-gapped'],
    [false, status(), false, true, 'En ligne'],
    [false, status({ cloudSynced: false }), false, false, 'Partiellement actif'],
    [false, status({ relayConnected: false }), false, false, 'Partiellement actif'],
    [false, status({ ollamaRunning: false }), false, false, 'Partiellement actif'],
    [false, status({ airGapped: true, relayConnected: false, cloudSynced: false }), true, true, 'Mode air-gapped'],
    [true, status({ ollamaRunning: false }), true, false, 'Mode air-gapped'],
    [true, status({ relayConnected: false, cloudSynced: false }), true, true, 'Mode air-gapped'],
  ];
  for (const [setting, s, wantGapped, wantHealthy, wantHeadline] of cases) {
    const gapped = isAirGapped(setting, s);
    const healthy = isHealthy(s, gapped);
    const label = JSON.stringify({ setting, s });
    assert.equal(gapped, wantGapped, label);
    assert.equal(healthy, wantHealthy, label);
    assert.equal(headline(healthy, gapped), wantHeadline, label);
  }
});

test('subtitle: version, then air-gapped, chats, browsers or waiting, with plurals', () => {
  const cases = [
    [null, null, false, 'Host · En attente de clients'],
    ['0.2.6', status(), false, 'Host v0.2.6 · En attente de clients'],
    ['0.2.6', status({ activeSessions: 1 }), false, 'Host v0.2.6 · 1 chat actif'],
    ['0.2.6', status({ activeSessions: 2, webViewers: 3 }), false, 'Host v0.2.6 · 2 chats actifs'],
    ['0.2.6', status({ webViewers: 1 }), false, 'Host v0.2.6 · 1 navigateur connecté'],
    ['0.2.6', status({ webViewers: 2 }), false, 'Host v0.2.6 · 2 navigateurs connectés'],
    ['0.2.6', status({ activeSessions: 3 }), true, 'Host v0.2.6 · Chat local uniquement — relay et cloud désactivés'],
  ];
  for (const [version, s, gapped, want] of cases) assert.equal(subtitle(version, s, gapped), want);
});

test('service cards before the first status, running, stopped and air-gapped', () => {
  const view = (cards) => cards.map((c) => [c.label, statusPillClass(c.ok, c.warn), c.detail]);
  assert.deepEqual(view(serviceCards(null, false, NOW)), [
    ['Ollama', 'status-pill status-pill--off', 'Absent'],
    ['Relay', 'status-pill status-pill--off', 'Reconnexion…'],
    ['Cloud', 'status-pill status-pill--off', '—'],
  ]);
  assert.deepEqual(view(serviceCards(status({ models: ['a', 'b'] }), false, NOW)), [
    ['Ollama', 'status-pill status-pill--ok', '2 modèle(s)'],
    ['Relay', 'status-pill status-pill--ok', 'Connecté'],
    ['Cloud', 'status-pill status-pill--ok', 'il y a 10 s'],
  ]);
  assert.deepEqual(view(serviceCards(status({ ollamaRunning: false }), true, NOW)), [
    ['Ollama', 'status-pill status-pill--warn', 'Arrêté'],
    ['Relay', 'status-pill status-pill--off', 'Désactivé'],
    ['Cloud', 'status-pill status-pill--off', 'Désactivé'],
  ]);
});

test('clients, chips, empty texts and the metrics line', () => {
  assert.deepEqual(clientItems(null), []);
  assert.deepEqual(clientItems(status()), []);
  assert.deepEqual(clientItems(status({ webViewers: 1 })), ['1 onglet web ouvert']);
  assert.deepEqual(clientItems(status({ webViewers: 3, activeSessions: 2 })), [
    '3 onglets web ouverts',
    'Génération IA en cours',
    'Génération IA en cours',
  ]);
  assert.equal(isDefaultChip('nomic-embed-text:latest', 'nomic-embed-text'), true);
  assert.equal(isDefaultChip('llama3.2:3b', 'qwen2.5:7b'), false);
  assert.equal(modelsEmptyText(null), 'Démarrez Ollama pour voir les modèles.');
  assert.equal(modelsEmptyText(status()), 'Aucun modèle listé — tirez un modèle depuis le setup.');
  const m = { model: 'llama3.2:3b', tokensPerSecond: 41.5, latencyMs: 850, ramUsedGb: 3.2, completedAt: ago(120) };
  assert.equal(metricsLine(m, NOW), 'Modèle llama3.2:3b · il y a 2 min');
  assert.equal(metricsLine({ ...m, completionTokens: 0 }, NOW), 'Modèle llama3.2:3b · il y a 2 min');
  assert.equal(metricsLine({ ...m, completionTokens: 128 }, NOW), 'Modèle llama3.2:3b · 128 tokens générés · il y a 2 min');
});

test('update panel: version, message and the one action', () => {
  const upToDate = { currentVersion: '0.2.6', remoteVersion: '0.2.6', updateAvailable: false, autoUpdateReady: false, message: 'À jour' };
  const ready = { ...upToDate, remoteVersion: '0.3.0', updateAvailable: true, autoUpdateReady: true };
  const manual = { ...ready, autoUpdateReady: false };
  assert.deepEqual([null, upToDate, ready, manual].map(updateAction), ['none', 'none', 'install', 'download']);
  assert.equal(updateMessage(null), 'Vérification automatique au démarrage puis toutes les heures.');
  assert.equal(updateMessage(upToDate), 'À jour');
  assert.equal(installedVersion('0.2.6', null), '0.2.6');
  assert.equal(installedVersion(null, { currentVersion: '0.2.5' }), '0.2.5');
  assert.equal(installedVersion(null, null), '—');
});

test('the chat address carries the host id encoded', () => {
  assert.equal(chatUrl('https://site.test', 'abc-123'), 'https://site.test/chat/abc-123');
  assert.equal(chatUrl('https://site.test', 'a/b?c#d é'), 'https://site.test/chat/a%2Fb%3Fc%23d%20%C3%A9');
});
