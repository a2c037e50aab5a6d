// A relay written with the published "ws" server: the token route and the
// relay WebSocket, driven by a fixed scenario. It prints one JSON line per
// event (listening port, frames and pongs received, the close) and exits
// when the connection closes.
import http from 'node:http';
import { WebSocketServer } from 'ws';

const token = 'tok node/+=é';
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
    if (texts === 2) {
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
