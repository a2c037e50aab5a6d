// Number and time texts shared by the views. Numbers keep the script's
// default form (a point, no grouping).

const SIZE_UNITS = ['o', 'Ko', 'Mo', 'Go'];

// Bytes in steps of 1024, up to "Go"; one decimal once divided.
export function formatSize(bytes) {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${value} o`;
  return `${value.toFixed(1)} ${SIZE_UNITS[unit]}`;
}

// Whole seconds as "62 min 5 s" or "59 s".
export function formatElapsed(seconds) {
  const minutes = Math.floor(seconds / 60);
  const rest = seconds % 60;
  return minutes > 0 ? `${minutes} min ${rest} s` : `${rest} s`;
}

// How long ago `timestamp` was, against `now` (ms since 1970); from an hour
// on, the local time of day.
export function formatAge(timestamp, now = Date.now()) {
  if (timestamp == null || timestamp === '') return '—';
  const at = Date.parse(timestamp);
  if (Number.isNaN(at)) return '—';
  const age = Math.floor((now - at) / 1000);
  if (age < 5) return "à l'instant";
  if (age < 60) return `il y a ${age} s`;
  const minutes = Math.floor(age / 60);
  if (minutes < 60) return `il y a ${minutes} min`;
  return new Date(at).toLocaleTimeString('fr-FR', { hour: '2-digit', minute: '2-digit' });
}

export function formatLatency(ms) {
  if (ms < 1000) return `${ms} ms`;
  return `${(ms / 1000).toFixed(1)} s`;
}
