// The length sent for a take is the take's: counted from when the helper reported that it
// records, and from the Restart after a restart, so that it matches the uploaded video.
import test from 'node:test';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { assert, desktop, HELPER, probe, waitFor } from './lib.mjs';

const run = promisify(execFile);

test('after a Restart the length sent matches the video', async (t) => {
  const { env, flow, s } = await desktop(t, { name: 'e2e/restart-duration', signedIn: true, helper: HELPER });
  await flow.start({ mic: false });
  const session = await flow.latestSession();
  await flow.recordFor(3);

  await s.click('#btn-restart');
  const box = await waitFor(async () => {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Restart recording\\?$'], { env: env.env }).catch(() => ({ stdout: '' }));
    return stdout.trim().split('\n')[0] || null;
  }, { timeout: 10000, what: 'the confirmation box' });
  await run('xdotool', ['windowactivate', '--sync', box, 'key', '--delay', '50', 'alt+o'], { env: env.env, timeout: 10000 });
  await waitFor(async () => (await flow.elapsed()) < 2, { timeout: 10000, what: 'the clock to start again' });
  await flow.recordFor(2);
  await flow.finish();
  const { record } = await flow.waitForUpload(session.id, 30000);
  const media = await probe(path.join(env.backendData, record.videoFile.path));
  t.diagnostic(`length sent ${record.session.durationSeconds} s, video ${media.duration} s`);
  assert.ok(media.duration >= 2 && media.duration < 5, `the video holds the second take (${media.duration} s)`);
  assert.ok(Math.abs(record.session.durationSeconds - media.duration) < 0.5,
    `length sent ${record.session.durationSeconds} s, video ${media.duration} s`);
});
