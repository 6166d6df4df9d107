// The real program's window under Xvfb + openbox against the development backend: it opens
// on the onboarding view when nobody is signed in; a token typed into the sign-in view is
// checked with the backend (a wrong one is refused and nothing is stored), and a good one
// is stored in the keyring and leads to the setup view with the backend's projects and
// scenarios and the helper's capture targets in the pickers. Screenshots of each view go to
// <build>/test-artifacts/app_gui/.
import test from 'node:test';
import fs from 'node:fs';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { assert, desktop, launch, TOKEN, waitFor } from '../e2e/lib.mjs';

const run = promisify(execFile);

async function storedToken(env) {
  try {
    const { stdout } = await run('secret-tool', ['lookup', 'service', 'com.tolvane.tavro', 'username', 'tavro-worker-auth-token'], { env: env.env });
    return stdout;
  } catch {
    return null; // secret-tool exits 1 when there is no such entry
  }
}

test('onboarding when signed out, then token sign-in fills the setup view', async (t) => {
  const ctx = await desktop(t, { name: 'app_gui', launch: false });
  const { env } = ctx;
  const project = (await env.api('POST', '/api/app/projects', { name: 'Shop "north"', description: '' })).body;
  const scenario = (await env.api('POST', `/api/app/projects/${project.id}/scenarios`, { name: 'Checkout \\ pay', description: '' })).body;
  const { s, flow } = await launch(ctx, {});

  await s.waitForView('onboarding');
  assert.equal(await s.exec(`return document.title`), 'Tavro');
  await waitFor(async () => (await (await s.find('#account-status')).text()) === 'Not signed in', { what: 'the account line' });
  assert.equal(await (await s.find('#btn-onboarding-done')).enabled(), false, 'Done waits for a sign-in');
  await flow.shot('onboarding');

  // The sign-in view is what the tray's "New Session" shows while signed out.
  await s.exec(`window.tavroShow('signin')`);
  await s.waitForView('signin');

  await s.type('#token', 'not-a-token');
  await s.click('#view-signin .actions .btn');
  const err = await s.visible('#signin-err');
  assert.match(await err.text(), /^Sign-in failed: invalid token \(.*401/);
  await flow.shot('signin-refused');
  assert.equal(await storedToken(env), null, 'a refused token is not stored');

  await s.type('#token', TOKEN);
  await s.click('#view-signin .actions .btn');
  await s.waitForView('setup');
  const p = await flow.waitForPickers();
  await flow.shot('setup');
  assert.deepEqual(p.projects, [{ value: project.id, text: 'Shop "north"' }]);
  assert.deepEqual(p.scenarios, [{ value: scenario.id, text: 'Checkout \\ pay' }]);
  assert.deepEqual(p.targets, [
    { value: 'display-0', text: 'Display: Fake display 1920x1080' },
    { value: 'window-1', text: 'Window: Fake window' },
  ]);
  assert.equal(await (await s.find('#btn-start')).enabled(), true);
  assert.equal(await storedToken(env), TOKEN, 'the token is in the keyring');
  assert.ok(!env.programLog().includes(TOKEN), 'the token never reaches the log');
  assert.match(fs.readFileSync(env.p('logs', 'program.log'), 'utf8'), /pavu: webview: automation allowed/);
});

// Automation is only for runs that ask for it: without PAVU_AUTOMATION the program still
// opens its window, but a WebDriver client cannot attach to it.
test('without PAVU_AUTOMATION no WebDriver session attaches', async (t) => {
  const ctx = await desktop(t, { name: 'app_gui', launch: false });
  const { env } = ctx;
  await assert.rejects(
    launch(ctx, { env: { PAVU_AUTOMATION: null }, attachTimeout: 10000 }),
    /POST \/session: no answer/,
  );
  assert.ok(env.programPid, 'the driver started the program');
  const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Tavro$'], { env: env.env });
  assert.ok(stdout.trim(), 'its window is on the screen');
  await waitFor(() => /pushTargets/.test(env.programLog()), { what: 'the program to fill its pickers' });
  assert.doesNotMatch(fs.readFileSync(env.p('logs', 'program.log'), 'utf8'), /automation/);
});
