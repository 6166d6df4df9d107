// A backend that takes connections and never answers when the program starts with a stored
// token: the credential check gives up after its few seconds, and the window and the tray come
// up signed out.
import test from 'node:test';
import net from 'node:net';

import { assert, desktop, FAKE_HELPER, PROGRAM, waitFor } from './lib.mjs';
import { trayMenu } from './tray.mjs';

test('a backend that hangs at start-up: the window and the tray still come up', async (t) => {
  const { env } = await desktop(t, { name: 'e2e/startup-backend-hangs', signedIn: true, launch: false });
  const held = [];
  const hanging = net.createServer((sock) => {
    held.push(sock);
    sock.on('error', () => {});
  });
  await new Promise((resolve) => hanging.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    for (const sock of held) sock.destroy();
    hanging.close();
  });
  const url = `http://127.0.0.1:${hanging.address().port}`;

  const started = Date.now();
  const s = await env.launch({ program: PROGRAM, helper: FAKE_HELPER, backendURL: url, attachTimeout: 30000 });
  await s.waitForView('onboarding', 15000);  // signed out: the page starts over
  const tookMs = Date.now() - started;
  assert.ok(held.length >= 1, 'the program asked the backend');
  await waitFor(() => trayMenu(env, env.programPid), { timeout: 15000, what: 'the tray menu' });
  assert.ok(tookMs < 25000, `the window took ${tookMs} ms`);
});
