// The Debian package as a user gets it: the .deb unpacked into a throw-away root, its
// /usr/bin/tavro-desktop started on the private desktop without TAVRO_HELPER_PATH, so the
// capture helper must be found by the helper-path rule in <root>/usr/lib/tavro-desktop.
// Onboarding, browser sign-in, the wizard, a 3-second recording with the microphone and its
// upload to the development backend; "Start at login" writes an entry for the installed path.
import test from 'node:test';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';

import { assert, desktop, helperProcess, probe, waitFor } from '../e2e/lib.mjs';
import { Flow } from '../../scripts/lib/flows.mjs';

const DEB = process.env.TAVRO_DEB;

test('the installed program finds its helper, signs in, records 3 s and uploads', async (t) => {
  assert.ok(DEB && fs.existsSync(DEB), `the package (${DEB}) was built by the package_build fixture`);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-installed-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  execFileSync('dpkg', ['-x', DEB, root]);
  const program = path.join(root, 'usr/bin/tavro-desktop');
  const helper = path.join(root, 'usr/lib/tavro-desktop/CaptureHelper');

  const ctx = await desktop(t, { name: 'package/installed', pulse: true, launch: false });
  const { env } = ctx;
  await env.playTone(60);
  const s = await env.launch({ program, helper: null });
  const flow = new Flow(env, { shots: ctx.out });
  const environ = fs.readFileSync(`/proc/${env.programPid}/environ`, 'utf8').split('\0');
  assert.ok(!environ.some((v) => v.startsWith('TAVRO_HELPER_PATH=')), 'no helper path is given');
  assert.equal(fs.readlinkSync(`/proc/${env.programPid}/exe`), program);

  await flow.signInWithBrowser(); // starts on the onboarding view
  await flow.wizard({ name: 'Installed', description: 'From the .deb' }, 'Record 3 s');
  const picked = await flow.waitForPickers();
  assert.ok(picked.targets.some((o) => o.text.startsWith('Display: ')), 'the installed helper listed the displays');

  // "Start at login": the entry starts the installed program.
  const entry = env.p('config', 'autostart', 'com.tolvane.TavroDesktop.desktop');
  await s.click('#start-at-login + .slider');
  await waitFor(() => fs.existsSync(entry), { what: 'the autostart entry' });
  assert.match(fs.readFileSync(entry, 'utf8'), new RegExp(`\\nExec=${program.replace(/[.]/g, '\\.')}\\n`));
  await s.click('#start-at-login + .slider');
  await waitFor(() => !fs.existsSync(entry), { what: 'the autostart entry to go' });

  await flow.start({ mic: true });
  const session = await flow.latestSession();
  const running = await waitFor(() => helperProcess(env), { what: 'the capture helper' });
  assert.equal(fs.readlinkSync(`/proc/${running.pid}/exe`), helper, 'the helper runs from <root>/usr/lib/tavro-desktop');
  await flow.recordFor(3);
  await flow.finish();

  const { record } = await flow.waitForUpload(session.id);
  assert.equal(record.session.status, 'finished');
  assert.ok(record.session.video.confirmedAt, 'the upload was confirmed');
  assert.ok(record.session.durationSeconds >= 3, `duration ${record.session.durationSeconds}`);
  const media = await probe(path.join(env.backendData, record.videoFile.path));
  assert.deepEqual(media.streams.sort(), ['audio:aac', 'video:h264']);
  assert.ok(media.duration >= 2.5, `video of ${media.duration} s`);
});
