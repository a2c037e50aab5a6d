// The harness's page transport wraps each call as {seq, message} and each
// reply as {kind: 'transport-reply', seq, reply}, both texts as the window's
// bridge speaks them. A test's tap on that socket reads and writes through
// these, so it sees the calls and replies the page and the host exchange.

// {seq, request}: the page's call, or request null when it does not read.
export function readCall(text) {
  const frame = JSON.parse(text);
  let request = null;
  try {
    request = JSON.parse(frame.message);
  } catch (_) {}
  return { seq: frame.seq, request };
}

// {seq, reply} for a reply (reply null when it does not read), {event} otherwise.
export function readHostFrame(text) {
  const frame = JSON.parse(text);
  if (frame.kind !== 'transport-reply') return { event: frame };
  let reply = null;
  try {
    reply = JSON.parse(frame.reply);
  } catch (_) {}
  return { seq: frame.seq, reply };
}

// The frame that answers call `seq` with `reply` ({kind: 'reply', id, ok, value | error}).
export function replyFrame(seq, reply) {
  return JSON.stringify({ kind: 'transport-reply', seq, reply: JSON.stringify(reply) });
}
