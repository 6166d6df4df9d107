// The backend is gone when a recording starts: the setup view says so, no helper runs, and
// the backend (back again) holds no session.
import test from 'node:test';

import { assert, desktop, helperProcess } from './lib.mjs';

test('backend down at start: a clear error on the setup view and nothing recorded', async (t) => {
  const { env, flow, s } = await desktop(t, { name: 'e2e/backend-down', signedIn: true });
  await flow.prepare({ mic: false });
  const url = env.backendURL;
  await env.stopBackend();

  await flow.startPressed();
  await s.waitForView('setup', 15000);
  const err = await s.visible('#setup-err');
  await flow.shot('start-failed');
  const text = await err.text();
  assert.match(text, /^Could not start: create session: /);
  assert.match(text, /connect|refused/i, text);
  assert.equal(helperProcess(env), null, 'no helper was started');
  assert.equal(await s.exec(`return document.body.className`), 'mode-form');

  // The backend, back on the same port and data, holds no session.
  await env.startBackend({ token: env.token, port: new URL(url).port });
  assert.deepEqual(await env.dev('/dev/sessions'), []);
  assert.doesNotMatch(env.programLog(), /start capture|MarkFinished/);
});
