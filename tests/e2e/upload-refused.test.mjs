// The backend refuses the upload URL at finish: the done view says the recording was not
// saved and why, the session stays open without a video, and the file stays on disk where
// the log says.
import test from 'node:test';
import fs from 'node:fs';

import { assert, desktop, eventTypes, logLine } from './lib.mjs';

test('a refused upload URL ends on "Recording not saved" and keeps the file', async (t) => {
  const { env, flow, s } = await desktop(t, { name: 'e2e/upload-refused', signedIn: true, backend: { fail: ['upload-url=503'] } });
  await flow.start({ mic: false });
  const session = await flow.latestSession();
  await flow.recordFor(2);
  await flow.finish();

  await s.waitForView('done', 20000);
  await flow.shot('not-saved');
  assert.equal(await (await s.find('#done-title')).text(), 'Recording not saved');
  const msg = await (await s.find('#done-msg')).text();
  assert.match(msg, /^The recording could not be saved: request upload url: .*503/);
  assert.equal(await (await s.find('#done-actions')).displayed(), true, 'the OK button is offered');

  const [, path] = await logLine(env, new RegExp(`stop: the video of session ${session.id} stays at (\\S+)`));
  assert.ok(fs.statSync(path).size > 0, 'the recording is still on disk');
  assert.match(env.programLog(), /stop: request upload url: .*503/);

  const record = await env.dev(`/dev/sessions/${session.id}`);
  assert.equal(record.session.status, 'open', 'the session was never finished');
  assert.equal(record.session.video, null);
  assert.equal(record.videoFile, null);
  assert.deepEqual(eventTypes(record), []);

  // OK returns to the form; with the backend accepting uploads again the next recording is
  // saved as usual.
  await s.click('#done-actions .btn');
  await s.waitForView('setup');
  assert.equal((await env.api('PUT', '/dev/faults', {}, null)).status, 200);
  await flow.start({ mic: false });
  const again = await flow.latestSession();
  assert.notEqual(again.id, session.id);
  await flow.recordFor(2);
  await flow.finish();
  const { record: saved } = await flow.waitForUpload(again.id);
  assert.deepEqual(eventTypes(saved), ['finished']);
  assert.equal((await env.dev(`/dev/sessions/${session.id}`)).videoFile, null, 'the refused one stays without video');
});
