// A desktop without any tray (no StatusNotifier host, no XEmbed tray, as a stock GNOME): the
// window is minimised where it would hide into the tray, so it stays in reach; a second start
// brings it back; with a tray it hides as before.
import test from 'node:test';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { promisify } from 'node:util';

import { alive } from '../../scripts/lib/desktop-env.mjs';
import { assert, desktop, HELPER, logLine, PROGRAM, waitFor } from './lib.mjs';

const run = promisify(execFile);

// The ICCCM state of the Tavro window: 'Normal', 'Iconic' (minimised) or 'Withdrawn' (hidden,
// or never mapped: no WM_STATE). GTK's other windows of that name have none.
async function windowState(env) {
  const { stdout: ids } = await run('xdotool', ['search', '--name', '^Tavro$'], { env: env.env }).catch(() => ({ stdout: '' }));
  const states = [];
  for (const id of ids.trim().split('\n').filter(Boolean)) {
    const { stdout } = await run('xprop', ['-id', id, 'WM_STATE'], { env: env.env }).catch(() => ({ stdout: '' }));
    const m = /window state: (\w+)/.exec(stdout);
    if (m) states.push(m[1]);
  }
  return ['Normal', 'Iconic'].find((st) => states.includes(st)) ?? 'Withdrawn';
}

for (const tray of [false, true]) {
  test(`after an upload the window is ${tray ? 'hidden into the tray' : 'minimised: no tray'}`, async (t) => {
    const { env, flow, s } = await desktop(t, { name: `e2e/no-tray-${tray}`, signedIn: true, helper: HELPER, tray });
    await flow.start({ mic: false });
    const session = await flow.latestSession();
    await flow.recordFor(2);
    await flow.finish();
    await flow.waitForUpload(session.id);
    if (!tray) {
      await logLine(env, /window: no tray icon on screen; minimised instead of hidden/);
      await waitFor(async () => (await windowState(env)) === 'Iconic', { what: 'the window to be minimised' });
      // Minimised as the form: a normal window a task bar lists, not the capsule's utility window.
      const { stdout: type } = await run('sh', ['-c', 'for w in $(xdotool search --name "^Tavro$"); do xprop -id $w WM_STATE _NET_WM_WINDOW_TYPE | grep -q Iconic && xprop -id $w _NET_WM_WINDOW_TYPE _NET_WM_STATE; done'], { env: env.env });
      assert.match(type, /_NET_WM_WINDOW_TYPE_NORMAL/, type);
      assert.doesNotMatch(type, /_NET_WM_STATE_ABOVE/, type);
      await flow.shot('no-tray-after-upload');

      // Started again from the menu: the running program's window comes back.
      const vars = { TAVRO_DEV_MODE: '1', TAVRO_BACKEND_URL: env.backendURL, TAVRO_HELPER_PATH: HELPER };
      const second = spawn(PROGRAM, [], { env: { ...env.env, ...vars }, stdio: 'ignore' });
      t.after(() => alive(second.pid) && second.kill('SIGKILL'));
      const [code] = await once(second, 'exit');
      assert.equal(code, 0, 'the second start hands over and ends');
      await waitFor(async () => (await windowState(env)) === 'Normal', { what: 'the window to be shown again' });
      await s.waitForView('setup');
    } else {
      await logLine(env, /window: put away into the tray/);
      await waitFor(async () => (await windowState(env)) === 'Withdrawn', { what: 'the window to be hidden' });
    }
  });
}
