import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatAge, formatElapsed, formatLatency, formatSize } from '../src/format.js';

process.env.TZ = 'UTC';

test('sizes step by 1024 up to Go, one decimal once divided', () => {
  const cases = [
    [0, '0 o'],
    [1023, '1023 o'],
    [1024, '1.0 Ko'],
    [1536, '1.5 Ko'],
    [1048575, '1024.0 Ko'],
    [1048576, '1.0 Mo'],
    [2 ** 30, '1.0 Go'],
    [2 ** 40, '1024.0 Go'],
  ];
  for (const [bytes, want] of cases) assert.equal(formatSize(bytes), want, String(bytes));
});

test('elapsed seconds', () => {
  const cases = [
    [0, '0 s'],
    [59, '59 s'],
    [60, '1 min 0 s'],
    [3725, '62 min 5 s'],
  ];
  for (const [s, want] of cases) assert.equal(formatElapsed(s), want, String(s));
});

test('age of a timestamp, then the time of day from an hour on', () => {
  const now = Date.parse('2026-01-02T15:05:00.000Z');
  const ago = (s) => new Date(now - s * 1000).toISOString();
  const cases = [
    [ago(0), "à l'instant"],
    [ago(4), "à l'instant"],
    [ago(5), 'il y a 5 s'],
    [ago(59), 'il y a 59 s'],
    [ago(60), 'il y a 1 min'],
    [ago(3599), 'il y a 59 min'],
    [ago(3600), '14:05'],
    [ago(-30), "à l'instant"],
    [new Date(now - 4999).toISOString(), "à l'instant"],
    [null, '—'],
    [undefined, '—'],
    ['', '—'],
    ['pas une date', '—'],
  ];
  for (const [ts, want] of cases) assert.equal(formatAge(ts, now), want, String(ts));
});

test('latency in ms below a second, then seconds with one decimal', () => {
  const cases = [
    [0, '0 ms'],
    [850, '850 ms'],
    [999, '999 ms'],
    [1000, '1.0 s'],
    [12345, '12.3 s'],
  ];
  for (const [ms, want] of cases) assert.equal(formatLatency(ms), want, String(ms));
});
