// A relay written with the published "ws" server: the token route and the
// relay WebSocket, driven by the scenario named as its first argument. It
// prints one JSON line per event (listening port, frames and pongs
// received, the close) and exits when the connection closes.
//   fragments (default): a request in two fragments with a ping between
//     them, junk, a binary frame, then its own close code;
//   masked | bad-utf8 | too-big: after the host's two first texts, a frame
//     that breaks the protocol (a masked frame, a text that is not UTF-8, a
//     5 MiB message);
//   wait: prints "ready" after the host's two first texts and waits.
import http from 'node:http';
import { WebSocketServer } from 'ws';

const token = 'tok node/+=é';
const scenario = process.argv[2] ?? 'fragments';
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

const server = http.createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/functions/v1/runner-mint-relay-token') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ token, relay_url: `http://127.0.0.1:${server.address().port}/relay` }));
    return;
  }
  res.writeHead(404);
  res.end();
});

const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://relay.invalid');
  if (url.searchParams.get('token') !== token) {
    out({ event: 'refused', target: req.url });
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws));
});

wss.on('connection', (ws) => {
  let texts = 0;
  ws.on('message', (data, isBinary) => {
    const text = data.toString();
    out({ event: isBinary ? 'binary' : 'text', data: text });
    texts += 1;
    if (texts === 2 && scenario === 'masked') {
      // A server's frame must not be masked: one masked text frame of "x".
      ws._socket.write(Buffer.from([0x81, 0x81, 1, 2, 3, 4, 'x'.charCodeAt(0) ^ 1]));
    } else if (texts === 2 && scenario === 'bad-utf8') {
      ws.send(Buffer.from([0x7b, 0xff, 0xfe, 0x7d]), { binary: false });
    } else if (texts === 2 && scenario === 'too-big') {
      ws.send('x'.repeat(5 * 1024 * 1024));
    } else if (texts === 2 && scenario === 'wait') {
      out({ event: 'ready' });
    } else if (texts === 2) {
      // One request in two fragments with a ping between them, then junk.
      ws.send('{"type":"history.get",', { fin: false });
      ws.ping('node-ping');
      ws.send('"payload":{"threadId":"t9"},"requestId":"n1"}', { fin: true });
      ws.send('{pas du json');
      ws.send(Buffer.from('binaire'), { binary: true });
    }
    if (text.includes('"requestId":"n1"')) ws.close(4001, 'fin du test');
  });
  ws.on('pong', (d) => out({ event: 'pong', data: d.toString() }));
  ws.on('close', (code, reason) => {
    out({ event: 'close', code, reason: reason.toString() });
    server.close();
    setTimeout(() => process.exit(0), 10);
  });
});

server.listen(0, '127.0.0.1', () => out({ event: 'listening', port: server.address().port }));
setTimeout(() => { out({ event: 'timeout' }); process.exit(1); }, 60000).unref();
