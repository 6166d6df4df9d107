// The recording controls' global shortcuts, pressed in whatever window has the focus: each
// does what its button on the bar does (the same page state, the same events on the backend),
// only while a recording runs; the tray's items do the same; the settings file changes or
// turns off each; a combination another program holds is logged and the buttons still work.
import test from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';

import { assert, desktop, eventTypes, launch, logLine, stored, waitFor, BUILD } from './lib.mjs';
import { trayMenu, click } from './tray.mjs';

const run = promisify(execFile);

const press = (env, keys) => run('xdotool', ['key', '--clearmodifiers', keys], { env: env.env });

// What the page shows of the bar: the pause button's state, its tooltip, Finish's label.
async function bar(s) {
  return s.exec(`const pr = document.getElementById('btn-pause-resume');
    return { state: pr.dataset.state, title: pr.title, keys: pr.getAttribute('aria-keyshortcuts'),
      shot: document.getElementById('btn-screenshot').title,
      finish: document.getElementById('btn-finish').title,
      finishLabel: document.getElementById('finish-label').textContent,
      view: [...document.querySelectorAll('section.view')].find((v) => !v.classList.contains('hidden'))?.id };`);
}

const types = (rec) => eventTypes(rec).filter((x) => x !== undefined);

test('each shortcut does what its button does, only while recording', async (t) => {
  const { env, flow, s } = await desktop(t, { name: 'e2e/shortcuts', signedIn: true });
  await flow.start({ mic: false });
  const session = await flow.latestSession();

  const shown = await bar(s);
  assert.equal(shown.title, 'Pause (Ctrl+Alt+P)');
  assert.equal(shown.keys, 'Control+Alt+P');
  assert.equal(shown.shot, 'Screenshot (Ctrl+Alt+S)');
  assert.equal(shown.finish, 'Finish and upload (Ctrl+Alt+U)');

  // Buttons first, then the same through the shortcut: the same page states in turn and the
  // same events each time.
  await flow.pause();
  await stored(env, session.id, (r) => types(r).join() === 'paused', 'paused from the button');
  await flow.resume();
  await stored(env, session.id, (r) => types(r).join() === 'paused,resumed', 'resumed from the button');
  assert.equal((await bar(s)).title, 'Pause (Ctrl+Alt+P)');

  await press(env, 'ctrl+alt+p');
  await waitFor(async () => (await flow.barState()) === 'paused', { what: 'the bar to show paused after the shortcut' });
  assert.equal((await bar(s)).title, 'Resume (Ctrl+Alt+P)');
  await stored(env, session.id, (r) => types(r).join() === 'paused,resumed,paused', 'paused from the shortcut');
  const pausedAt = await flow.elapsed();
  assert.equal(await (await s.find('#btn-delete')).enabled(), true, 'delete is offered while paused by the shortcut');
  await press(env, 'ctrl+alt+p');
  await waitFor(async () => (await flow.barState()) === 'recording', { what: 'the bar to show recording after the shortcut' });
  await stored(env, session.id, (r) => types(r).join() === 'paused,resumed,paused,resumed', 'resumed from the shortcut');

  // The tray's item is the same press.
  const tray = await waitFor(async () => {
    const m = await trayMenu(env, env.programPid);
    return m && !m.hidden.has('Pause / Resume') ? m : null;
  }, { what: 'the tray\'s "Pause / Resume"' });
  for (const item of ['Pause / Resume', 'Take screenshot', 'Add marker', 'Finish']) {
    assert.ok(!tray.hidden.has(item), `the tray shows "${item}" while recording`);
  }
  await click(env, tray, 'Pause / Resume');
  await waitFor(async () => (await flow.barState()) === 'paused', { what: 'the bar to show paused after the tray item' });
  await click(env, tray, 'Pause / Resume');
  await waitFor(async () => (await flow.barState()) === 'recording', { what: 'the bar to show recording after the tray item' });
  await stored(env, session.id, (r) => types(r).join() === 'paused,resumed,paused,resumed,paused,resumed', 'the tray item');

  // A combination held down for a while (the key repeating) is one press, not many.
  const pressed = () => env.programLog().match(/pause\/resume shortcut Ctrl\+Alt\+P pressed/g)?.length ?? 0;
  const pressedBefore = pressed();
  await run('xdotool', ['keydown', '--clearmodifiers', 'ctrl+alt+p', 'sleep', '1.5', 'keyup', 'ctrl+alt+p'], { env: env.env });
  await waitFor(async () => (await flow.barState()) === 'paused', { what: 'the bar to show paused after the held key' });
  await stored(env, session.id, (r) => types(r).filter((x) => x === 'paused').length === 4, 'paused from the held key');
  await flow.resume();
  await stored(env, session.id, (r) => types(r).filter((x) => x === 'resumed').length === 4, 'resumed from the button');
  assert.equal(pressed() - pressedBefore, 1, 'the held key counted as more than one press');

  // A screenshot from the button, then one from the shortcut: numbers 0 and 1.
  const shots = (r) => r.events.filter((e) => e.data?.type === 'screenshot').map((e) => e.data.payload.sequenceNumber);
  await flow.screenshotButton();
  await stored(env, session.id, (r) => shots(r).length === 1, 'the button\'s screenshot');
  await press(env, 'ctrl+alt+s');
  const withShots = await stored(env, session.id, (r) => shots(r).length === 2, 'the shortcut\'s screenshot');
  assert.deepEqual(shots(withShots), [0, 1]);
  await press(env, 'ctrl+alt+m');
  await stored(env, session.id, (r) => r.events.some((e) => e.data?.type === 'marker'), 'the marker');

  // Finish from the shortcut: the bar shows "Finishing…" as for a click, and the take uploads.
  await flow.recordFor(pausedAt + 1);
  await press(env, 'ctrl+alt+u');
  await waitFor(async () => {
    const b = await bar(s);
    return b.finishLabel === 'Finishing…' || b.view !== 'view-recording';
  }, { what: 'the bar to show Finishing…' });
  const { record } = await flow.waitForUpload(session.id);
  assert.deepEqual(types(record).filter((x) => x !== 'screenshot' && x !== 'marker'),
    ['paused', 'resumed', 'paused', 'resumed', 'paused', 'resumed', 'paused', 'resumed', 'finished']);
  await s.waitForView('setup');

  // Idle: the combinations are let go and none does anything; the tray's items are hidden.
  const before = env.programLog().match(/ shortcut \S+ pressed/g)?.length ?? 0;
  for (const k of ['ctrl+alt+p', 'ctrl+alt+s', 'ctrl+alt+m', 'ctrl+alt+u']) await press(env, k);
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(env.programLog().match(/ shortcut \S+ pressed/g)?.length ?? 0, before, 'a shortcut fired while idle');
  const after = await env.dev(`/dev/sessions/${session.id}`);
  assert.equal(after.events.length, record.events.length, 'the backend got events after the recording');
  assert.equal((await env.dev('/dev/sessions')).length, 1, 'a shortcut started something while idle');
  const idle = await trayMenu(env, env.programPid);
  for (const item of ['Pause / Resume', 'Take screenshot', 'Add marker', 'Finish']) {
    assert.ok(idle.hidden.has(item), `the tray still offers "${item}" after the recording`);
  }
});

test('the settings file changes and turns off shortcuts; a held one is logged and its button works', async (t) => {
  const ctx = await desktop(t, { name: 'e2e/shortcuts-settings', signedIn: true, launch: false });
  const { env } = ctx;
  fs.writeFileSync(path.join(env.p('config', 'Tavro'), 'config.json'),
    JSON.stringify({ shortcuts: { pauseResume: 'Shift+Ctrl+F9', screenshot: false, finish: 'Ctrl+Alt+Bogus' } }));
  // Another X client holds the marker's default first.
  const holder = spawn(path.join(BUILD, 'bin/key-grabber'), ['Ctrl+Alt+M'], { env: env.env, stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => holder.kill());
  await new Promise((resolve, reject) => {
    holder.stdout.on('data', (d) => String(d).includes('grabbed') && resolve());
    holder.on('exit', (code) => reject(new Error(`key-grabber ended with ${code}`)));
  });
  await launch(ctx, {});
  const f = ctx.flow;
  const page = env.session;
  await logLine(env, /shortcuts: finish "Ctrl\+Alt\+Bogus" is not a key combination/);
  await f.start({ mic: false });
  const session = await f.latestSession();
  await logLine(env, /marker shortcut Ctrl\+Alt\+M: held by another program/);

  const b = await bar(page);
  assert.equal(b.title, 'Pause (Shift+Ctrl+F9)');
  assert.equal(b.shot, 'Screenshot', 'a shortcut turned off is not shown');
  assert.equal(b.finish, 'Finish and upload');

  await press(env, 'shift+ctrl+F9');
  await waitFor(async () => (await f.barState()) === 'paused', { what: 'the bar to show paused after Shift+Ctrl+F9' });
  await stored(env, session.id, (r) => types(r).join() === 'paused', 'paused from the changed shortcut');
  // The defaults of the changed and turned-off shortcuts do nothing.
  await press(env, 'ctrl+alt+p');
  await press(env, 'ctrl+alt+s');
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(await f.barState(), 'paused');
  assert.ok(!(await env.dev(`/dev/sessions/${session.id}`)).events.some((e) => e.data?.type === 'screenshot'));
  // The buttons still work, the held one's tray item too.
  await f.resume();
  await f.screenshotButton();
  await stored(env, session.id, (r) => r.events.some((e) => e.data?.type === 'screenshot'), 'the button\'s screenshot');
  const tray = await waitFor(async () => {
    const m = await trayMenu(env, env.programPid);
    return m && !m.hidden.has('Add marker') ? m : null;
  }, { what: 'the tray\'s "Add marker"' });
  await click(env, tray, 'Add marker');
  await stored(env, session.id, (r) => r.events.some((e) => e.data?.type === 'marker'), 'a marker from the tray');
  await f.finish();
  await f.waitForUpload(session.id);
});
