// While a browser sign-in waits (the person has not finished in the browser), the window
// stays live: page calls still answer at once, the tray's Settings and Quit still work, and
// "Cancel" gives the sign-in up and frees its call-back port at once.
import test from 'node:test';
import net from 'node:net';

import { assert, desktop, waitFor } from '../e2e/lib.mjs';
import { trayMenu, click } from '../e2e/tray.mjs';
import { alive } from '../../scripts/lib/desktop-env.mjs';

function portFree(port) {
  return new Promise((resolve) => {
    const srv = net.createServer().once('error', () => resolve(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
  });
}

test('a waiting browser sign-in blocks neither the window nor the tray, and Cancel frees its port', async (t) => {
  const { env, s } = await desktop(t, { name: 'app_gui/signin-wait', env: { TAVRO_SIGNIN_BROWSER_HOLD: '1' } });
  await s.waitForView('onboarding');
  await s.click('#btn-account');
  const held = await waitFor(() => env.opened().find((o) => o.kind === 'signin-held'), { what: 'the sign-in page to open' });
  const port = Number(new URL(new URL(held.url).searchParams.get('cb')).port);
  assert.equal(await portFree(port), false, 'the call-back listener waits');
  assert.equal(await (await s.find('#btn-account')).text(), 'Waiting for browser…');

  // The UI thread answers page calls at once (each round trip passes through it).
  const rounds = [];
  for (let i = 0; i < 5; i++) {
    const t0 = process.hrtime.bigint();
    const info = await s.execAsync(`const done = arguments[arguments.length - 1];
      window.tavroAccountInfo().then((v) => done(v), (e) => done(String(e)));`);
    rounds.push(Number(process.hrtime.bigint() - t0) / 1e6);
    assert.equal(info.state, 'out');
  }
  rounds.sort((a, b) => a - b);
  t.diagnostic(`page call round trips (ms): ${rounds.map((r) => r.toFixed(1)).join(' ')}`);
  assert.ok(rounds[2] < 100, `median page call round trip ${rounds[2].toFixed(1)} ms`);

  // Cancel gives up at once: the port is free, the button is back, no error is shown.
  await s.click('#btn-account-cancel');
  await waitFor(() => portFree(port), { timeout: 2000, what: 'the call-back port to be free' });
  await waitFor(async () => (await (await s.find('#btn-account')).text()) === 'Sign in with browser', { what: 'the button back' });
  assert.equal(await (await s.find('#onboarding-err')).displayed(), false);
  await waitFor(() => /browser sign-in cancelled/.test(env.programLog()), { what: 'the log line' });

  // Wait again; the tray's Settings and Quit still work meanwhile.
  await s.click('#btn-account');
  await waitFor(() => env.opened().filter((o) => o.kind === 'signin-held').length === 2, { what: 'the second sign-in' });
  await s.exec(`window.tavroShow('signin')`);
  const tray = await waitFor(() => trayMenu(env, env.programPid), { what: "the program's tray menu" });
  await click(env, tray, 'Settings…');
  await s.waitForView('onboarding', 5000);
  // The program may end before it answers the click: no reply is an answer too.
  await click(env, tray, 'Quit').catch((e) => assert.match(String(e), /NoReply|disconnected/));
  await waitFor(() => !alive(env.programPid), { timeout: 5000, what: 'the program to quit' });
});
