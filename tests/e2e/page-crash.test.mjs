// The page's web process dies mid-recording (SIGKILL): the window reloads the page and the
// program pushes its state back — the recording bar with its clock, pause state and level —
// and Finish still uploads.
import test from 'node:test';

import { assert, desktop, waitFor, webProcesses } from './lib.mjs';

const barJS = `const m = document.getElementById('mic-meter');
  return {
    view: Array.from(document.querySelectorAll('section.view')).find((s) => !s.classList.contains('hidden'))?.id,
    mode: document.body.className,
    state: document.getElementById('btn-pause-resume').dataset.state,
    elapsed: document.getElementById('elapsed').textContent,
    level: m.style.width,
    finish: document.getElementById('finish-label').textContent,
    fresh: window.__beforeCrash === undefined,
  };`;

test('a crashed page comes back with the recording bar, and Finish uploads', async (t) => {
  const { env, flow, s } = await desktop(t, { name: 'e2e/page-crash', signedIn: true });
  await flow.start({ mic: true });
  const session = await flow.latestSession();
  await flow.recordFor(2);
  await flow.pause();
  const before = await s.exec(`window.__beforeCrash = true; ${barJS}`);
  assert.equal(before.view, 'view-recording');
  assert.match(before.level, /^[1-9]\d*%$/, 'the fake helper reported a level before the pause');

  const [web] = webProcesses(env.programPid);
  assert.ok(web, 'the program runs a web process');
  const killed = Date.now();
  process.kill(web.pid, 'SIGKILL');
  // WebKit ends the WebDriver session with the page; a new one attaches to the program.
  const s2 = await env.reattach();
  flow.s = s2;
  console.log(`attached ${Date.now() - killed} ms after the kill`);
  // The page is new (no mark of the old one) and shows the bar as it was.
  const after = await waitFor(
    async () => {
      const b = await s2.exec(barJS);
      return b.fresh && b.view === 'view-recording' && b.state === 'paused' && b.level === before.level ? b : null;
    },
    { timeout: Math.max(0, killed + 3000 - Date.now()), interval: 100, what: 'the recording bar in a new page' },
  );
  console.log(`bar back ${Date.now() - killed} ms after the kill`);
  await flow.shot('restored');
  assert.deepEqual(after, { ...before, fresh: true });
  assert.ok(!webProcesses(env.programPid).some((p) => p.pid === web.pid), 'a new web process');

  await flow.resume();
  await flow.recordFor((await flow.elapsed()) + 1); // the clock goes on
  await flow.finish();
  const { record } = await flow.waitForUpload(session.id, 30000);
  await s2.waitForView('setup');
  assert.equal(record.session.status, 'finished');
  assert.match(env.programLog(), /page reloaded; restoring the recording bar/);
});
