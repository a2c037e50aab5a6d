// The page's one way to the host: command calls, event subscriptions and the
// shell's plugin commands, all through the bridge object the shell injects
// before the page runs. Every view imports from here.

function shell() {
  const bridge = window.__TOLVARANIX__;
  if (!bridge) throw 'Pont du host indisponible';
  return bridge;
}

// Resolves with the command's JSON answer; rejects with an Error whose
// message is the host's text (the shell's for a refused call) and whose
// `kind` is the host's error kind ("not_found", "timed_out"…, "general").
// Failures are told apart by that kind, never by their words.
export function invoke(command, args = {}) {
  try {
    return shell().invoke(command, args);
  } catch (error) {
    return Promise.reject(error);
  }
}

// Heard after the host dropped events this page had not read yet: what a
// view shows from events is to be read again.
export const RESYNC_EVENT = 'host-resync';

// Resolves to the unsubscribe function; the handler gets {payload, …}.
export function listen(event, handler) {
  try {
    return shell().listen(event, handler);
  } catch (error) {
    return Promise.reject(error);
  }
}

// A subscription for a view's life: the returned function ends it, also
// before the subscription has resolved. A failed subscription is silent.
// Its `ready` promise settles once the host delivers the event to it.
export function subscribe(event, handler) {
  let gone = false;
  let stop = null;
  const ready = listen(event, handler).then(
    (unlisten) => {
      if (gone) Promise.resolve(unlisten()).catch(() => {});
      else stop = unlisten;
    },
    () => {},
  );
  const end = () => {
    gone = true;
    if (stop) Promise.resolve(stop()).catch(() => {});
  };
  end.ready = ready;
  return end;
}

const ERROR_PREFIX = /^error:\s*/i;

// The text a view shows for a failure: an error's message, else the value's
// text form, without a leading "Error:" (any case) and the blanks after it.
export function errorText(failure) {
  const text = failure instanceof Error ? failure.message : String(failure);
  return text.replace(ERROR_PREFIX, '');
}

// null when cancelled, a path, or a list of paths when options.multiple.
export function openDialog(options) {
  return invoke('plugin:dialog|open', { options });
}

// null when cancelled, else the chosen path.
export function saveDialog(options) {
  return invoke('plugin:dialog|save', { options });
}

// At most `limit` UTF-16 units: a longer path keeps its end behind "…". The
// kept end never begins with the second half of a surrogate pair (a broken
// character); it is then one unit shorter.
export function shortenPath(text, limit) {
  if (text.length <= limit) return text;
  let from = text.length - (limit - 1);
  const unit = text.charCodeAt(from);
  if (unit >= 0xdc00 && unit <= 0xdfff && from < text.length) from += 1;
  return `…${text.slice(from)}`;
}
