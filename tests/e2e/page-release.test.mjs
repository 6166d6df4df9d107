// Hidden in the tray with nothing recording, the program lets its page go: the web process
// ends. Shown again, the page comes back as the user left it — the view, the chosen project
// and scenario, typed texts and switches — with its pickers filled, and a recording works.
// While a recording runs the page is never let go (the bar stays live).
import test from 'node:test';

import { assert, desktop, launch, logLine, waitFor, webProcesses } from './lib.mjs';
import { aboutToShow, click, trayMenu } from './tray.mjs';

const formJS = `const v = (id) => document.getElementById(id);
  return {
    view: Array.from(document.querySelectorAll('section.view')).find((s) => !s.classList.contains('hidden'))?.id,
    project: v('project').value,
    scenario: v('scenario').value,
    scenarios: Array.from(v('scenario').options).map((o) => o.textContent),
    target: v('target').value,
    mode: v('mode').value,
    appUrl: v('app-url').value,
    mic: v('include-mic').checked,
    newScenario: v('new-scenario-name').value,
    notices: Array.from(document.querySelectorAll('#notices .notice-text')).map((n) => n.textContent),
  };`;

test('a hidden window lets its page go and gets it back as it was', async (t) => {
  const ctx = await desktop(t, { name: 'e2e/page-release', signedIn: true, launch: false, pulse: true });
  const { env } = ctx;
  // A second project, so that the choice kept is not simply the first of the list.
  const admin = (await env.api('POST', '/api/app/projects', { name: 'Admin', description: '' })).body;
  const login = (await env.api('POST', `/api/app/projects/${admin.id}/scenarios`, { name: 'Login', description: '' })).body;
  await launch(ctx, { env: { TAVRO_PAGE_RELEASE_S: '2' } });
  const { flow } = ctx;
  let s = ctx.s;

  await s.waitForView('setup');
  const p = await flow.waitForPickers();
  assert.equal(p.projects.length, 2);
  const other = p.projects.find((o) => o.value !== p.projects[0].value).value;
  await s.select('#project', other);
  const otherScenario = other === admin.id ? login.id : ctx.scenario.id;
  await waitFor(async () => (await s.exec(formJS)).scenario === otherScenario, { what: "the other project's scenarios" });
  await s.select('#mode', 'design');
  await s.type('#app-url', 'http://127.0.0.1:9/shop');
  await s.type('#new-scenario-name', 'half typed');
  await s.exec(`document.getElementById('include-mic').click()`);
  await s.exec(`window.tavroNotice('An earlier recording was uploaded.')`);
  const before = await s.exec(formJS);
  assert.equal(before.mic, false);

  const tray = await waitFor(() => trayMenu(env, env.programPid), { what: 'the tray menu' });
  const [web] = webProcesses(env.programPid);
  assert.ok(web, 'the program runs a web process');
  await s.exec(`tavroHideWindow()`);
  // After 2 s hidden the page goes, and the web process with it.
  await waitFor(() => webProcesses(env.programPid).length === 0, { timeout: 15000, what: 'the web process to end' });
  await logLine(env, /window hidden: page released/);

  // The tray host opening the menu brings the page back while the window stays hidden.
  await aboutToShow(env, tray);
  await logLine(env, /page made again; refilling its lists/);
  assert.equal(webProcesses(env.programPid).length, 1, 'the page is back before the window shows');
  const shown = Date.now();
  await click(env, tray, 'New Session…');
  // The WebDriver session ended with the page's context; a new one attaches to the program.
  s = await env.reattach();
  flow.s = s;
  const after = await waitFor(
    async () => {
      const f = await s.exec(formJS);
      return f.view === 'view-setup' && f.scenarios.length > 0 && f.target ? f : null;
    },
    { timeout: 15000, what: 'the setup view back with its pickers' },
  );
  console.log(`page back ${Date.now() - shown} ms after "New Session…" (with the WebDriver attach)`);
  await flow.shot('page-back');
  assert.deepEqual(after, before);
  assert.equal(webProcesses(env.programPid).length, 1, 'one new web process');

  // A recording from the page made again; hidden meanwhile, it keeps its page.
  await flow.startPressed();
  await s.waitForView('recording', 15000);
  const session = await flow.latestSession();
  assert.equal(session.scenarioId, otherScenario);
  await flow.recordFor(4); // twice the release delay, with the capsule shown
  assert.equal(webProcesses(env.programPid).length, 1, 'the page stays while recording');
  await flow.finish();
  const { record } = await flow.waitForUpload(session.id, 30000);
  assert.equal(record.session.status, 'finished');
});
