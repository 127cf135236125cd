// A WebDriver on 127.0.0.1 that behaves as WebKitWebDriver does towards its client where a busy
// machine makes a difference, for tests of the harness's own client (lib/webdriver.mjs):
// - it holds one session at a time, and refuses a request for another with "Maximum number of
//   active sessions" (also while the first is still being made);
// - a session it has begun to make is made, whether or not the client still waits for the answer;
// - until the program listens, it refuses a request for a session at once.
// `sessionDelayMs`: how long making a session takes; `refuseFirst`: how many requests for a session
// are refused as if the program did not listen yet; `taken`: a session already exists, made by
// someone else. It records every request for a session and what became of it.
import http from 'node:http';

export async function startFakeWebDriver({ sessionDelayMs = 0, refuseFirst = 0, taken = false } = {}) {
  const made = taken ? ['someone-else'] : [];
  const requests = [];
  let making = false;
  let refused = 0;
  const answer = (response, status, value) => {
    response.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
    response.end(JSON.stringify({ value }));
  };
  const failure = (response, status, error, message) => answer(response, status, { error, message });

  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (d) => (body += d));
    request.on('end', () => {
      const { method, url } = request;
      if (method === 'GET' && url === '/status') {
        const ready = made.length === 0 && !making;
        return answer(response, 200, { ready, message: ready ? 'No sessions' : 'A session already exists' });
      }
      if (method === 'POST' && url === '/session') {
        const record = { outcome: 'under way' };
        requests.push(record);
        if (made.length > 0 || making) {
          record.outcome = 'refused: taken';
          return failure(response, 500, 'session not created', 'Maximum number of active sessions');
        }
        if (refused < refuseFirst) {
          refused++;
          record.outcome = 'refused: not listening';
          return failure(response, 500, 'session not created', 'Failed to connect to browser');
        }
        making = true;
        setTimeout(() => {
          const id = `session-${made.length + 1}`;
          made.push(id);
          making = false;
          record.outcome = response.destroyed || response.socket?.destroyed ? 'made, answer unread' : 'made';
          answer(response, 200, { sessionId: id, capabilities: { browserName: 'fake' } });
        }, sessionDelayMs);
        return;
      }
      const ran = /^\/session\/([^/]+)\/execute\/sync$/.exec(url);
      if (method === 'POST' && ran) {
        if (!made.includes(ran[1])) return failure(response, 404, 'invalid session id', `no session ${ran[1]}`);
        const { script, args } = JSON.parse(body);
        // Enough of a page for the client's calls: the script's body over its arguments.
        return answer(response, 200, new Function(script)(...args));
      }
      failure(response, 404, 'unknown command', `${method} ${url}`);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    sessions: () => made.filter((id) => id !== 'someone-else'),
    requests: () => requests.map((r) => r.outcome),
    stop: () =>
      new Promise((resolve) => {
        server.close(resolve);
        server.closeAllConnections();
      }),
  };
}
