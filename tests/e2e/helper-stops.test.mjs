// The helper meets a file-size limit mid-take (RLIMIT_FSIZE lowered under the running helper,
// as `ulimit -f` would set it): the write fails, and at once the bar says that the recording
// stopped and why, the clock holds and the tray leaves its recording state. Finish uploads
// what was recorded, and it decodes without an error.
import test from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { assert, desktop, helperProcess, HELPER, localVideos, probe, recordingsDir, waitFor } from './lib.mjs';
import { trayMenu } from './tray.mjs';

const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The bar's note ("Starting…", "Recording stopped: …"), '' when none shows.
function barNote(s) {
  return s.exec(`const el = document.getElementById('rec-note');
    return el.classList.contains('hidden') ? '' : el.textContent;`);
}

test('a file-size limit mid-take: the stop shows at once and Finish uploads what was recorded', async (t) => {
  const { env, flow, s } = await desktop(t, { name: 'e2e/helper-stops', signedIn: true, helper: HELPER });
  await flow.start({ mic: false });
  const session = await flow.latestSession();
  await flow.recordFor(3);
  const tray = await trayMenu(env, env.programPid);
  assert.ok(!tray.hidden.has('Add marker'), 'the tray shows the recording');

  const helper = helperProcess(env);
  assert.ok(helper);
  const [file] = localVideos(env);
  const video = path.join(recordingsDir(env), file);
  const limit = fs.statSync(video).size + 4096;
  await run('prlimit', ['--pid', String(helper.pid), `--fsize=${limit}:${limit}`]);

  const note = await waitFor(async () => (await barNote(s)) || null, { timeout: 30000, interval: 50, what: 'the stop on the bar' });
  const shownAt = Date.now();
  // The helper's write error itself, not the disk guard or the Finish, stopped the take.
  assert.equal(note, 'Recording stopped: File too large');
  // The failed write was the file's last change; how soon the bar said so is reported only.
  t.diagnostic(`the bar showed the stop ${Math.round(shownAt - fs.statSync(video).mtimeMs)} ms after the failed write`);
  assert.equal(fs.statSync(video).size, limit, 'the helper wrote up to the limit');
  await flow.shot('stopped-in-helper');

  const clock = await flow.elapsed();
  await sleep(1500);
  assert.equal(await flow.elapsed(), clock, 'the clock holds');
  const idle = await waitFor(async () => {
    const m = await trayMenu(env, env.programPid);
    return m && m.hidden.has('Add marker') ? m : null;
  }, { timeout: 5000, what: 'the tray to leave its recording state' });
  assert.ok(idle);
  assert.equal(await (await s.find('#btn-pause-resume')).displayed(), false, 'no pause for a stopped recording');
  assert.equal(await (await s.find('#btn-delete')).enabled(), true, 'Delete is offered');

  await flow.finish();
  const { record } = await flow.waitForUpload(session.id, 30000);
  await s.waitForView('setup');
  const uploaded = path.join(env.backendData, record.videoFile.path);
  const { stderr } = await run('ffmpeg', ['-v', 'error', '-i', uploaded, '-f', 'null', '-'], { maxBuffer: 1 << 24 });
  assert.equal(stderr, '', 'the uploaded video decodes without an error');
  const media = await probe(uploaded);
  assert.ok(media.duration >= 2.5, `the video holds what was recorded (${media.duration} s)`);
  // The take's length ends where the helper stopped, not at Finish; the video is that take
  // cut to its last whole fragment.
  const sent = record.session.durationSeconds;
  t.diagnostic(`length sent ${sent} s, clock held at ${clock} s, video ${media.duration} s`);
  assert.ok(sent >= media.duration - 0.5 && sent < clock + 1, `length sent ${sent} s, clock ${clock} s, video ${media.duration} s`);
});
