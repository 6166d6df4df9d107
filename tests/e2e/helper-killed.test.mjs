// The capture helper dies mid-recording (SIGKILL, no finished event): finish falls back to
// the file it was writing, and that file is what the backend receives.
import test from 'node:test';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { assert, desktop, helperProcess, HELPER, localVideos, logLine, recordingsDir, waitFor } from './lib.mjs';

test('a killed helper: the fallback path is uploaded and the session finished', async (t) => {
  const { env, flow, s } = await desktop(t, { name: 'e2e/helper-killed', signedIn: true, pulse: true, helper: HELPER });
  await flow.start({ mic: true });
  const session = await flow.latestSession();
  await flow.recordFor(3);
  const helper = helperProcess(env);
  assert.ok(helper, 'the program runs the helper');
  process.kill(helper.pid, 'SIGKILL');
  await waitFor(() => !helperProcess(env), { what: 'the helper to be gone' });
  const [file] = localVideos(env);
  assert.ok(file, 'the helper left its file');
  const local = fs.readFileSync(path.join(recordingsDir(env), file));

  await flow.finish();
  const { record } = await flow.waitForUpload(session.id, 30000);
  await s.waitForView('setup');

  const [, fallback] = await logLine(env, /no finished event; trying fallback path (\S+)/);
  assert.equal(path.basename(fallback), file);
  assert.equal(record.videoFile.size, local.length);
  assert.equal(record.videoFile.sha256, crypto.createHash('sha256').update(local).digest('hex'), 'the backend has the file the helper wrote');
  assert.equal(record.session.status, 'finished');
  assert.ok(record.session.durationSeconds >= 3);
});
