// Browser diagnostics in the real Chromium: a local test page logs to the console and
// calls an API with secrets in the texts, the URL and a header; the backend receives its
// console messages and requests with every secret masked.
import test from 'node:test';
import http from 'node:http';
import { once } from 'node:events';

import { assert, desktop, stored } from './lib.mjs';

const SECRETS = ['hunter2', 's3cr3t-q', 'sk-abcdefghijklmnopqrstu', 'tok-hdr-99'];

// The page repeats its work every half second, so that it is seen whichever moment the
// capture attaches.
const PAGE = `<!doctype html><title>Shop under test</title><script>
let n = 0;
setInterval(() => {
  n++;
  console.log('checkout step', n, 'password=hunter2');
  console.warn('key in use: sk-abcdefghijklmnopqrstu');
  console.error('payment failed');
  fetch('/api/cart?token=s3cr3t-q&item=42', { headers: { Authorization: 'Bearer tok-hdr-99' } });
}, 500);
</script>`;

test('console messages and network requests reach the backend with secrets masked', async (t) => {
  const site = http.createServer((req, res) => {
    if (req.url.startsWith('/api/cart')) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"items":1}');
    } else if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(PAGE);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  site.listen(0, '127.0.0.1');
  await once(site, 'listening');
  t.after(() => site.close());
  const appUrl = `http://127.0.0.1:${site.address().port}/`;

  const { env, flow } = await desktop(t, { name: 'e2e/diagnostics', signedIn: true });
  await flow.start({ mic: false, appUrl, diagnostics: true });
  const session = await flow.latestSession();
  assert.equal(session.appUrl, appUrl);

  const has = (r, type, pred) => r.events.some((e) => e.data?.type === type && pred(e.data.payload));
  await stored(
    env,
    session.id,
    (r) =>
      has(r, 'console_log', (p) => p.text === 'payment failed') &&
      has(r, 'console_log', (p) => p.text.startsWith('checkout step')) &&
      has(r, 'network_request', (p) => p.url.includes('/api/cart') && p.status === 200),
    'console and network events from the page',
    30000,
  );
  await flow.finish();
  const { record } = await flow.waitForUpload(session.id);

  const events = record.events.map((e) => e.data);
  const consoleLogs = events.filter((e) => e.type === 'console_log').map((e) => e.payload);
  const requests = events.filter((e) => e.type === 'network_request').map((e) => e.payload);
  const step = consoleLogs.find((p) => p.text.startsWith('checkout step'));
  assert.equal(step.level, 'log');
  assert.match(step.text, /^checkout step \d+ •••$/);
  assert.equal(step.source, 'console');
  assert.equal(step.url, appUrl);
  assert.ok(consoleLogs.some((p) => p.level === 'warn' && p.text === 'key in use: •••'));
  assert.ok(consoleLogs.some((p) => p.level === 'error' && p.text === 'payment failed'));

  const cart = requests.find((p) => p.url.includes('/api/cart'));
  assert.equal(cart.method, 'GET');
  assert.equal(cart.status, 200);
  assert.equal(cart.failed, false);
  assert.equal(cart.resourceType, 'Fetch');
  assert.match(cart.url, /\/api\/cart\?token=%E2%80%A2%E2%80%A2%E2%80%A2&item=%E2%80%A2%E2%80%A2%E2%80%A2$/);
  const auth = Object.entries(cart.requestHeaders ?? {}).find(([k]) => k.toLowerCase() === 'authorization');
  assert.ok(auth, JSON.stringify(cart.requestHeaders));
  assert.equal(auth[1], '•••');

  // No secret anywhere in what the backend stored.
  const all = JSON.stringify(record.events);
  for (const secret of SECRETS) assert.ok(!all.includes(secret), `${secret} reached the backend`);
  assert.doesNotMatch(env.programLog(), /diagnostics: Start failed|SendConsoleLog|SendNetworkRequest/);
});
