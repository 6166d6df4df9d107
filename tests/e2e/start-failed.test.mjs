// A window target that is unmapped just before Start: the helper cannot record it, so the
// take never starts. The program closes the backend session with length 0, uploads nothing,
// leaves neither file nor record, and the setup view says why.
import test from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { assert, BUILD, desktop, eventTypes, handOverCalls, HELPER, launch, localVideos, recordingsDir, stored, waitFor } from './lib.mjs';

const run = promisify(execFile);

test('a window unmapped before Start is a failed start, not a recording', async (t) => {
  const opts = { name: 'e2e/start-failed', signedIn: true, helper: HELPER, launch: false };
  const ctx = await desktop(t, opts);
  const { env } = ctx;
  const scene = spawn(path.join(BUILD, 'bin/x_scene'), ['plain', '400x300+40+40', '120'], { env: env.env, stdio: 'ignore' });
  t.after(() => scene.kill());
  const xid = await waitFor(async () => {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^x_scene$'], { env: env.env }).catch(() => ({ stdout: '' }));
    return stdout.trim().split('\n')[0] || null;
  }, { what: 'the x_scene window' });
  await launch(ctx, opts);
  const { flow, s } = ctx;

  await s.waitForView('setup');
  const pickers = await flow.waitForPickers();
  const target = pickers.targets.find((o) => o.text === 'Window: x_scene');
  assert.ok(target, JSON.stringify(pickers.targets));
  await flow.prepare({ mic: false, target: target.value });
  await flow.startPressed(); // the countdown runs
  await run('xdotool', ['windowunmap', '--sync', xid], { env: env.env });

  const err = await waitFor(async () => {
    const el = await s.find('#setup-err');
    return (await el.displayed()) ? el.text() : null;
  }, { timeout: 20000, what: 'the start error on the setup view' });
  assert.equal(await s.view(), 'setup');
  // The helper's reason: the window is unmapped, or (seen once in a loaded full run, cause
  // unknown) already gone when the helper looks it up.
  assert.match(err, /^Could not start: start capture: .*(the window is not shown|window "window-\d+" does not exist)/);
  await flow.shot('start-failed');

  const [session] = await env.dev('/dev/sessions');
  assert.ok(session, 'the backend session was created');
  const record = await stored(env, session.id, (r) => r.session.status === 'finished', 'the session closed');
  assert.equal(record.session.durationSeconds, 0);
  assert.equal(record.videoFile, null, 'nothing uploaded');
  assert.deepEqual(eventTypes(record), ['finished']);
  assert.deepEqual(handOverCalls(env, session.id).filter((c) => c !== 'finished after'), []);
  assert.deepEqual(localVideos(env), []);
  const left = fs.existsSync(recordingsDir(env)) ? fs.readdirSync(recordingsDir(env)).filter((f) => f.endsWith('.json')) : [];
  assert.deepEqual(left, [], 'no record left to recover');
  // The window can start again.
  assert.equal(await (await s.find('#btn-start')).enabled(), true);
});
