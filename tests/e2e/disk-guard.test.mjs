// The disk-space guard on a small filesystem (a 1400 MiB tmpfs as the recordings folder):
// a start with less free space than the preference asks is refused with the reason; during
// a recording, under 1 GiB the bar warns, under 300 MiB the recording is stopped as if
// Finish had been pressed, uploaded as usual, and the reason is shown.
import test from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { assert, desktop, eventTypes, launch, logLine, noticeMatching, recordingsDir, stored, waitFor } from './lib.mjs';

const run = promisify(execFile);

test('the disk guard refuses a start, warns, and stops a recording as Finish', async (t) => {
  let mounted = null;
  // Registered first so that it runs before the desktop's folder is removed.
  t.after(async () => {
    if (mounted) await run('umount', ['-l', mounted]).catch(() => {});
  });
  const opts = { name: 'e2e/disk-guard', signedIn: true, launch: false };
  const ctx = await desktop(t, opts);
  const { env } = ctx;
  const dir = recordingsDir(env);
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  await run('mount', ['-t', 'tmpfs', '-o', 'size=1400m,mode=0700', 'tavro-e2e-recordings', dir]);
  mounted = dir;
  await launch(ctx, opts);
  const { flow, s } = ctx;

  // 1.4 GiB free, 2 GiB asked for (the default): refused before any backend session exists.
  await flow.prepare({ mic: false });
  await flow.startPressed();
  const err = await waitFor(async () => {
    const el = await s.find('#setup-err');
    return (await el.displayed()) ? el.text() : null;
  }, { timeout: 15000, what: 'the refusal' });
  assert.match(err, /^Could not start: not enough free disk space: 1\.4 GiB free where recordings are kept \(.*\), 2\.0 GiB needed$/);
  assert.deepEqual(await env.dev('/dev/sessions'), []);
  await flow.shot('refused');

  // The preference asks for 1 GiB: the recording starts, with no warning.
  fs.writeFileSync(env.p('config', 'Tavro', 'prefs.json'), JSON.stringify({ skipRecordWarning: true, onboardingComplete: true, minFreeGiB: 1 }));
  await flow.start({ mic: false });
  const session = await flow.latestSession();
  assert.equal(await (await s.find('#disk-warn')).displayed(), false);

  await run('fallocate', ['-l', '500M', path.join(dir, 'filler-1')]);
  const warning = await waitFor(async () => {
    const el = await s.find('#disk-warn');
    return (await el.displayed()) ? el.text() : null;
  }, { timeout: 10000, what: 'the low-space warning on the bar' });
  assert.match(warning, /^Low disk space: 9\d\d MiB free$/);
  await flow.shot('low-space');
  assert.equal(await s.view(), 'recording', 'still recording');

  await run('fallocate', ['-l', '650M', path.join(dir, 'filler-2')]);
  await logLine(env, /disk guard: 2\d\d MiB free in .*; stopping the recording/, 10000);
  const record = await stored(env, session.id, (r) => r.session.status === 'finished' && r.videoFile, 'the stopped recording uploaded', 20000);
  assert.deepEqual(eventTypes(record), ['finished']);
  await noticeMatching(s, /^The recording was stopped because only 2\d\d MiB was left free on the disk that holds your recordings\.$/);
  await s.waitForView('setup');
  await flow.shot('stopped');
});
