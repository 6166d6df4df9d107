// Delete while paused, confirmed in the native box: the backend session is gone with all it
// held, and so is the recording file the helper was writing.
import test from 'node:test';

import { assert, desktop, HELPER, localVideos, logLine, stored, waitFor } from './lib.mjs';

test('delete while paused removes the backend session and the recording file', async (t) => {
  const { env, flow, s } = await desktop(t, { name: 'e2e/delete-paused', signedIn: true, pulse: true, helper: HELPER });
  await flow.start({ mic: false });
  assert.equal(flow.warned, false, 'the preference skips the warning');
  const session = await flow.latestSession();
  await flow.recordFor(2);
  await flow.screenshotButton();
  await stored(env, session.id, (r) => r.events.some((e) => e.data?.type === 'screenshot'), 'the screenshot at the backend');
  await flow.pause();
  await stored(env, session.id, (r) => r.events.some((e) => e.data?.type === 'paused'), 'the pause at the backend');
  const [file] = localVideos(env);
  assert.ok(file, 'the helper is writing the recording');

  await flow.deleteConfirmed();
  await s.waitForView('setup');

  const gone = await waitFor(async () => {
    const res = await env.api('GET', `/dev/sessions/${session.id}`, undefined, null);
    return res.status === 404 ? res.body : null;
  }, { what: 'the session to be deleted at the backend' });
  assert.equal(gone.error, 'session deleted');
  assert.equal(gone.deleted.id, session.id);
  assert.deepEqual(gone.deleted.eventTypes.filter((x) => x !== 'screenshot'), ['paused', 'deleted']);
  assert.equal(gone.deleted.hadVideo, false);
  assert.deepEqual(await env.dev('/dev/sessions'), [], 'nothing else is stored');

  await waitFor(() => localVideos(env).length === 0, { what: `${file} to be removed` });
  assert.doesNotMatch(env.programLog(), /delete: /, 'no step of the deletion failed');
});
