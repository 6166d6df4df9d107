// The page script in a real browser: push hooks, binding calls and their guards, timers.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  BINDINGS, answer, calls, clearCalls, flush, openPage, push, settle, startEnv, visibleView,
} from './page_harness.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => {
  if (env) {
    assert.deepEqual(env.outside, [], 'nothing may load from outside 127.0.0.1');
    await env.close();
  }
});

const text = (page, sel) => page.locator(sel).textContent();
const hidden = (page, sel) => page.locator(sel).evaluate((el) => el.classList.contains('hidden'));
const disabled = (page, sel) => page.locator(sel).evaluate((el) => el.disabled);
// Calls other than the "Start at login" query every opening of the setup view makes.
// The reads the page makes as it loads and shows the setup view left out.
const READS = new Set(['tavroStartAtLogin', 'tavroShowClicks', 'tavroShortcutKeys', 'tavroRecordSystemSound']);
const barCalls = async (page) => (await calls(page)).filter((c) => !READS.has(c.name));

// A setup view with one scenario and one display.
async function readySetup(page) {
  await push(page, `window.tavroProjects([{"id":"p1","name":"Shop"}])`);
  await push(page, `window.tavroScenarios([{"id":"s1","name":"Checkout"}])`);
  await push(page, `window.tavroTargets({"displays":[{"id":"d1","label":"Main"}],"windows":[]})`);
}

describe('initial view', () => {
  for (const [signedIn, onboarding, want] of [
    [true, false, 'setup'],
    [true, true, 'onboarding'],
    [false, false, 'onboarding'],
    [false, true, 'onboarding'],
  ]) {
    test(`signedIn ${signedIn}, onboarding ${onboarding} → ${want}`, async () => {
      const page = await openPage(env, { flags: { signedIn, onboarding } });
      assert.equal(await visibleView(page), want);
      assert.equal(await page.evaluate(() => document.body.className), 'mode-form');
      assert.equal(await text(page, '#mode-caption'),
        'Narrate while you test. The AI turns the recording into a bug list with repro steps.');
      assert.equal(await disabled(page, '#btn-start'), true);
      assert.deepEqual(page.__errors, []);
      await page.context().close();
    });
  }

  test('loads with no binding bound yet and guarded calls skip quietly', async () => {
    const page = await openPage(env, { flags: { signedIn: false, onboarding: true }, bindings: [] });
    assert.equal(await visibleView(page), 'onboarding');
    await page.clock.runFor(4500); // onboarding refresh ticks without bindings
    await push(page, `window.tavroWindowMode('capsule')`);
    await page.clock.runFor(700);
    await push(page, `window.tavroWindowMode('form')`);
    await push(page, `window.tavroShow('setup')`);
    await page.click('#view-setup .actions .btn-ghost'); // Cancel: tavroHideWindow is missing
    assert.deepEqual(page.__errors, []);
    await page.context().close();
  });
});

describe('calls before the native side has bound', () => {
  // The host binds only after load: a click in the first moments waits for its binding
  // instead of failing; one that never comes rejects after 10 s with the usual text.
  test('an early click reaches a binding bound later; a missing one fails after the wait', async () => {
    const page = await openPage(env, {
      flags: { signedIn: false, onboarding: true },
      bindings: BINDINGS.filter((n) => n !== 'tavroSignInBrowser'),
      answers: { tavroAccountInfo: { value: { state: 'out', email: '' } }, tavroSignInBrowser: 'pending' },
    });
    await flush(page);
    await page.click('#btn-account');
    assert.equal(await text(page, '#btn-account'), 'Waiting for browser…');
    await page.clock.runFor(1500);
    await page.evaluate(() => {
      window.tavroSignInBrowser = (...args) => {
        window.__calls.push({ name: 'tavroSignInBrowser', args });
        return new Promise(() => {});
      };
    });
    await page.clock.runFor(100);
    assert.equal((await calls(page, 'tavroSignInBrowser')).length, 1, 'the early click went through');
    assert.equal(await hidden(page, '#onboarding-err'), true);
    await page.context().close();

    const never = await openPage(env, {
      flags: { signedIn: false, onboarding: true },
      bindings: BINDINGS.filter((n) => n !== 'tavroSignInBrowser'),
      answers: { tavroAccountInfo: { value: { state: 'out', email: '' } } },
    });
    await flush(never);
    await never.click('#btn-account');
    await never.clock.runFor(9000);
    await flush(never);
    assert.equal(await hidden(never, '#onboarding-err'), true, 'still waiting after 9 s');
    await never.clock.runFor(1100);
    await flush(never);
    assert.equal(await text(never, '#onboarding-err'), 'Sign-in failed: tavroSignInBrowser is not available');
    await never.context().close();
  });

  test('Cancel beside the waiting state gives the sign-in up without an error', async () => {
    const page = await openPage(env, {
      flags: { signedIn: false, onboarding: true },
      answers: { tavroAccountInfo: { value: { state: 'out', email: '' } }, tavroSignInBrowser: 'pending' },
    });
    await flush(page);
    assert.equal(await hidden(page, '#btn-account-cancel'), true);
    await page.click('#btn-account');
    assert.equal(await hidden(page, '#btn-account-cancel'), false);
    await page.click('#btn-account-cancel');
    assert.equal((await calls(page, 'tavroCancelSignIn')).length, 1);
    await settle(page, 'tavroSignInBrowser', { reject: 'auth: sign-in cancelled' });
    await flush(page);
    assert.equal(await hidden(page, '#onboarding-err'), true);
    assert.equal(await hidden(page, '#btn-account-cancel'), true);
    assert.equal(await text(page, '#btn-account'), 'Sign in with browser');
    await page.context().close();
  });
});

describe('push hooks', () => {
  test('tavroShow, tavroWindowMode, tavroTick, tavroStatus, tavroMicLevel', async () => {
    const page = await openPage(env);
    await push(page, `window.tavroShow('signin')`);
    assert.equal(await visibleView(page), 'signin');
    await push(page, `window.tavroShow('no-such-view')`);
    assert.equal(await visibleView(page), 'visible views: ');
    await push(page, `window.tavroWindowMode('countdown')`);
    assert.equal(await page.evaluate(() => document.body.getAttribute('class')), 'mode-countdown');
    await push(page, `window.tavroTick("12:34")`);
    assert.equal(await text(page, '#elapsed'), '12:34');
    const logged = [];
    page.on('console', (m) => logged.push(m.text()));
    await push(page, `window.tavroStatus("recording…")`);
    await flush(page);
    assert.ok(logged.some((l) => l.includes('[status]') && l.includes('recording…')));
    for (const [level, width] of [[0.456, '46%'], [0, '0%'], [1, '100%']]) {
      await push(page, `window.tavroMicLevel(${level})`);
      assert.equal(await page.evaluate(() => document.getElementById('mic-meter').style.width), width);
    }
    await page.context().close();
  });

  test('tavroDone shows title, message and dismiss only when asked', async () => {
    const page = await openPage(env);
    await push(page, `window.tavroWindowMode('capsule')`);
    await push(page, `window.tavroDone("All good", "", false)`);
    assert.equal(await visibleView(page), 'done');
    assert.equal(await page.evaluate(() => document.body.className), 'mode-form');
    assert.equal(await text(page, '#done-title'), 'Uploading');
    assert.equal(await text(page, '#done-msg'), 'All good');
    assert.equal(await hidden(page, '#done-actions'), true);
    await push(page, `window.tavroDone("m", "Title", true)`);
    assert.equal(await text(page, '#done-title'), 'Title');
    assert.equal(await hidden(page, '#done-actions'), false);
    await page.click('#done-actions .btn');
    assert.equal(await visibleView(page), 'setup');
    await page.context().close();
  });

  test('pickers: projects, scenarios, additions and targets', async () => {
    const page = await openPage(env);
    await push(page, `window.tavroProjects([{"id":"p1","name":"Shop"},{"id":"p2","name":""}])`);
    assert.deepEqual(await page.$$eval('#project option', (os) => os.map((o) => [o.value, o.textContent])),
      [['p1', 'Shop'], ['p2', 'p2']]);
    // Pushed names are text, never markup.
    await push(page, `window.tavroScenarios([{"id":"s1","name":"<img src=x onerror=window.__pwned=1>"}])`);
    assert.equal(await page.$eval('#scenario option', (o) => o.textContent), '<img src=x onerror=window.__pwned=1>');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#scenario img').length), 0);
    assert.equal(await disabled(page, '#btn-start'), true, 'no target yet');

    await push(page, `window.tavroTargets({"displays":[{"id":"d1","label":"Main"}],"windows":[{"id":"w1","label":"Editor"}]})`);
    assert.deepEqual(await page.$$eval('#target option', (os) => os.map((o) => [o.value, o.textContent])),
      [['d1', 'Display: Main'], ['w1', 'Window: Editor']]);
    assert.equal(await hidden(page, '#target-err'), true);
    assert.equal(await disabled(page, '#btn-start'), false);

    await push(page, `window.tavroAddScenario({"id":"s2","name":"Signup"})`);
    assert.equal(await page.$eval('#scenario', (s) => s.value), 's2');
    assert.equal(await page.$eval('#scenario option', (o) => o.textContent), 'Signup');
    await push(page, `window.tavroAddProject({"id":"p3","name":"Blog"})`);
    assert.equal(await page.$eval('#project', (s) => s.value), 'p3');

    await push(page, `window.tavroScenarios([])`);
    assert.equal(await disabled(page, '#btn-start'), true);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.context().close();
  });

  test('empty targets object shows target-err and keeps Start disabled', async () => {
    const page = await openPage(env);
    await push(page, `window.tavroScenarios([{"id":"s1","name":"Checkout"}])`);
    for (const arg of ['{}', '{"displays":[],"windows":[]}']) {
      await push(page, `window.tavroTargets(${arg})`);
      assert.equal(await hidden(page, '#target-err'), false, arg);
      assert.equal(await text(page, '#target-err'),
        'No screen available — grant Screen Recording, then Quit & Relaunch Tavro.');
      assert.equal(await disabled(page, '#btn-start'), true, arg);
    }
    await page.context().close();
  });

  test('empty projects open the wizard unless loading failed', async () => {
    const page = await openPage(env);
    await push(page, `window.tavroProjects([], true)`);
    assert.equal(await visibleView(page), 'setup');
    assert.equal(await page.$$eval('#project option', (os) => os.length), 0);
    for (const script of ['window.tavroProjects([])', 'window.tavroProjects([], false)']) {
      await push(page, `window.tavroShow('setup')`);
      await push(page, script);
      assert.equal(await visibleView(page), 'wizard-intro', script);
    }
    await page.context().close();
  });

  test('browser availability and app URL drive the diagnostics row', async () => {
    const page = await openPage(env);
    const state = () => page.evaluate(() => ({
      disabled: document.getElementById('diag-row').classList.contains('is-disabled'),
      hint: document.getElementById('diag-hint').classList.contains('hidden') ? null
        : document.getElementById('diag-hint').textContent,
    }));
    assert.deepEqual(await state(), { disabled: true, hint: 'Set an App URL above to capture console + network diagnostics.' });
    await page.fill('#app-url', '   ');
    assert.deepEqual(await state(), { disabled: true, hint: 'Set an App URL above to capture console + network diagnostics.' });
    await page.fill('#app-url', ' http://localhost:3000 ');
    assert.deepEqual(await state(), { disabled: false, hint: null });
    await push(page, 'window.tavroBrowserAvailable(false)');
    assert.deepEqual(await state(), { disabled: true, hint: 'No Chrome/Chromium/Edge found — install one to capture diagnostics.' });
    await push(page, 'window.tavroBrowserAvailable(true)');
    assert.deepEqual(await state(), { disabled: false, hint: null });
    // A disabled row cannot be toggled.
    await page.fill('#app-url', '');
    await page.click('#diag-row .switch', { force: true });
    assert.equal(await page.$eval('#capture-diagnostics', (c) => c.checked), true);
    await page.context().close();
  });
});

describe('recording bar', () => {
  const bar = (page) => page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const pr = $('btn-pause-resume');
    return {
      pillFinishing: document.querySelector('.rec-pill').classList.contains('is-finishing'),
      finishDisabled: $('btn-finish').disabled,
      busy: $('btn-finish').classList.contains('is-busy'),
      spin: !$('finish-spin').classList.contains('hidden'),
      check: !$('finish-check').classList.contains('hidden'),
      label: $('finish-label').textContent,
      pct: $('btn-finish').style.getPropertyValue('--pct'),
      dotPaused: $('rec-dot').classList.contains('paused'),
      state: pr.dataset.state,
      title: pr.title,
      aria: pr.getAttribute('aria-label'),
      prDisabled: pr.disabled,
      pauseIcon: !pr.querySelector('.ic-pause').classList.contains('hidden'),
      playIcon: !pr.querySelector('.ic-play').classList.contains('hidden'),
      delDisabled: $('btn-delete').disabled,
      delTitle: $('btn-delete').title,
    };
  });
  const recording = {
    pillFinishing: false, finishDisabled: false, busy: false, spin: false, check: true, label: 'Finish',
    pct: '', dotPaused: false, state: 'recording', title: 'Pause', aria: 'Pause', prDisabled: false,
    pauseIcon: true, playIcon: false, delDisabled: true, delTitle: 'Pause to delete',
  };

  test('phases recording, paused, finishing, uploading', async () => {
    const page = await openPage(env);
    await push(page, `window.tavroShow('recording')`);
    assert.deepEqual(await bar(page), recording, 'initial document');
    await push(page, `window.tavroSetPhase('paused')`);
    assert.deepEqual(await bar(page), {
      ...recording, dotPaused: true, state: 'paused', title: 'Resume', aria: 'Resume', pauseIcon: false,
      playIcon: true, delDisabled: false, delTitle: 'Delete recording',
    });
    const finishing = {
      ...recording, pillFinishing: true, finishDisabled: true, busy: true, spin: true, check: false,
      label: 'Finishing…', prDisabled: true,
    };
    for (const phase of ['finishing', 'uploading']) {
      await push(page, `window.tavroSetPhase('recording')`);
      await push(page, `window.tavroSetPhase('${phase}')`);
      assert.deepEqual(await bar(page), finishing, phase);
    }
    await push(page, 'window.tavroUploadProgress(0.5)');
    await push(page, `window.tavroSetPhase('recording')`);
    assert.deepEqual(await bar(page), recording, 'back to recording removes --pct');
    await page.context().close();
  });

  test('starting, a stop in the helper, and the next take', async () => {
    const page = await openPage(env);
    const note = async () => page.evaluate(() => {
      const el = document.getElementById('rec-note');
      const pill = document.querySelector('.rec-pill');
      const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
      return {
        note: el.classList.contains('hidden') ? '' : el.textContent,
        starting: pill.classList.contains('is-starting'),
        stopped: pill.classList.contains('is-stopped'),
        pause: shown('btn-pause-resume'),
        del: shown('btn-delete'),
      };
    });
    await push(page, `window.tavroShow('recording')`);
    await push(page, `window.tavroSetPhase('starting')`);
    // Finish stays (it gives the start up); nothing else that needs a recording is offered.
    assert.deepEqual(await note(page), { note: 'Starting…', starting: true, stopped: false, pause: false, del: false });
    assert.deepEqual(await bar(page), { ...recording, dotPaused: true, prDisabled: true });
    await push(page, `window.tavroSetPhase('recording')`);
    assert.deepEqual(await note(page), { note: '', starting: false, stopped: false, pause: true, del: true });
    assert.deepEqual(await bar(page), recording);

    await push(page, `window.tavroTick('00:07')`);
    await push(page, `window.tavroStopped("File too large")`);
    assert.deepEqual(await note(page), { note: 'Recording stopped: File too large', starting: false, stopped: true, pause: false, del: true });
    assert.deepEqual(await bar(page), { ...recording, prDisabled: true, delDisabled: false, delTitle: 'Delete recording' });
    assert.equal(await text(page, '#elapsed'), '00:07');
    // Finish uploads what was recorded; the note stays until the outcome.
    await page.click('#btn-finish');
    assert.equal(await text(page, '#finish-label'), 'Finishing…');
    assert.equal((await note(page)).note, 'Recording stopped: File too large');
    await push(page, 'window.tavroStopFinished()');
    await push(page, `window.tavroShow('recording')`);
    assert.deepEqual(await note(page), { note: '', starting: false, stopped: false, pause: true, del: true });

    // A stop, then Delete (the form), then a new take: it starts clean.
    await push(page, `window.tavroStopped("the window was closed")`);
    await push(page, `window.tavroShow('setup')`);
    await push(page, `window.tavroShow('recording')`);
    await push(page, `window.tavroSetPhase('starting')`);
    await push(page, `window.tavroSetPhase('recording')`);
    assert.deepEqual(await note(page), { note: '', starting: false, stopped: false, pause: true, del: true });
    await page.context().close();
  });

  test('a start that fails after the bar showed returns to the form with the error', async () => {
    const page = await openPage(env, { answers: { tavroStop: 'pending' } });
    await readySetup(page);
    await push(page, `window.tavroWindowMode('capsule')`);
    await push(page, `window.tavroShow('recording')`);
    await push(page, `window.tavroSetPhase('starting')`);
    await page.click('#btn-finish'); // Finish while the share dialog is open
    assert.equal((await calls(page, 'tavroStop')).length, 1);
    await push(page, `window.tavroStartFailed("start capture: capture: screen-cast portal: Start was cancelled")`);
    assert.equal(await visibleView(page), 'setup');
    assert.equal(await page.evaluate(() => document.body.className), 'mode-form');
    assert.equal(await text(page, '#setup-err'), 'Could not start: start capture: capture: screen-cast portal: Start was cancelled');
    assert.deepEqual((await calls(page, 'tavroCountdownMode')).map((c) => c.args), [[false]]);
    // The Finish guard was cleared: the next recording's Finish goes out.
    await push(page, `window.tavroShow('recording')`);
    await push(page, `window.tavroSetPhase('recording')`);
    assert.deepEqual(await bar(page), recording);
    await page.click('#btn-finish');
    assert.equal((await calls(page, 'tavroStop')).length, 2);
    await page.context().close();
  });

  test('upload progress is rounded, clamped and fills the Finish button', async () => {
    const page = await openPage(env);
    await push(page, `window.tavroShow('recording')`);
    await push(page, `window.tavroSetPhase('uploading')`);
    for (const [f, pct] of [[1.2, 100], [-0.1, 0], [0.456, 46], [0.0049, 0], [0.995, 100]]) {
      await push(page, `window.tavroUploadProgress(${f})`);
      assert.equal(await text(page, '#finish-label'), `Uploading ${pct}%`, String(f));
      assert.equal(await page.$eval('#btn-finish', (b) => b.style.getPropertyValue('--pct')), `${pct}%`);
    }
    // The busy button's background is lightened up to --pct.
    await push(page, 'window.tavroUploadProgress(0.3)');
    const bg = await page.$eval('#btn-finish', (b) => getComputedStyle(b).backgroundImage);
    assert.match(bg, /linear-gradient\(to right, rgba\(255, 255, 255, 0\.25\) 0(px)?, rgba\(255, 255, 255, 0\.25\) 30%, rgba\(255, 255, 255, 0\) 30%/);
    await page.context().close();
  });

  test('Finish twice sends one stop; stop finished and failed reset the bar', async () => {
    const page = await openPage(env, { answers: { tavroStop: 'pending' } });
    await push(page, `window.tavroWindowMode('capsule')`);
    await push(page, `window.tavroShow('recording')`);
    await page.click('#btn-finish');
    await page.$eval('#btn-finish', (b) => b.click()); // disabled for the pointer; force a second click
    await page.evaluate(() => window.doStop());
    assert.equal((await calls(page, 'tavroStop')).length, 1);
    assert.equal(await text(page, '#finish-label'), 'Finishing…');
    await settle(page, 'tavroStop');
    await push(page, 'window.tavroStopFinished()');
    assert.equal(await visibleView(page), 'setup');
    assert.equal(await page.evaluate(() => document.body.className), 'mode-form');
    assert.equal(await text(page, '#finish-label'), 'Finish');
    assert.equal(await disabled(page, '#btn-finish'), false);

    // A second stop is possible again; its failure shows the done view with dismiss.
    await push(page, `window.tavroShow('recording')`);
    await page.click('#btn-finish');
    assert.equal((await calls(page, 'tavroStop')).length, 2);
    await push(page, `window.tavroStopFailed("upload: HTTP 500")`);
    assert.equal(await visibleView(page), 'done');
    assert.equal(await text(page, '#done-title'), 'Recording not saved');
    assert.equal(await text(page, '#done-msg'), 'The recording could not be saved: upload: HTTP 500');
    assert.equal(await hidden(page, '#done-actions'), false);
    assert.equal(await text(page, '#finish-label'), 'Finish');
    await page.context().close();
  });

  test('a rejected stop shows the failure', async () => {
    const page = await openPage(env, { answers: { tavroStop: { reject: 'busy' } } });
    await push(page, `window.tavroShow('recording')`);
    await page.click('#btn-finish');
    await flush(page);
    assert.equal(await visibleView(page), 'done');
    assert.equal(await text(page, '#done-msg'), 'The recording could not be saved: busy');
    await push(page, `window.tavroShow('recording')`);
    await page.click('#btn-finish'); // the guard was cleared
    assert.equal((await calls(page, 'tavroStop')).length, 2);
    await page.context().close();
  });

  test('pause/resume disables itself; a rejection re-enables it', async () => {
    const page = await openPage(env, { answers: { tavroPause: 'pending', tavroResume: { reject: 'no' } } });
    await push(page, `window.tavroShow('recording')`);
    await page.click('#btn-pause-resume');
    assert.equal(await disabled(page, '#btn-pause-resume'), true);
    await settle(page, 'tavroPause');
    await flush(page);
    assert.equal(await disabled(page, '#btn-pause-resume'), true, 'stays disabled until the next phase');
    await push(page, `window.tavroSetPhase('paused')`);
    assert.equal(await disabled(page, '#btn-pause-resume'), false);
    await page.click('#btn-pause-resume');
    await flush(page);
    assert.equal(await disabled(page, '#btn-pause-resume'), false);
    assert.deepEqual((await barCalls(page)).map((c) => c.name), ['tavroPause', 'tavroResume']);
    await page.context().close();
  });

  test('restart and delete confirm through the binding, else the page dialog', async () => {
    const page = await openPage(env, { answers: { tavroConfirm: { value: true } } });
    await push(page, `window.tavroShow('recording')`);
    await page.click('#btn-restart');
    await flush(page);
    await push(page, `window.tavroSetPhase('paused')`);
    await page.click('#btn-delete');
    await flush(page);
    await page.click('#btn-screenshot');
    assert.deepEqual((await barCalls(page)).map((c) => [c.name, c.args]), [
      ['tavroConfirm', ['Restart recording?', 'This discards the current take and starts a fresh recording for the same session.', 'Restart']],
      ['tavroRestart', []],
      ['tavroConfirm', ['Delete recording?', 'This permanently deletes this session and its recording. This cannot be undone.', 'Delete']],
      ['tavroDelete', []],
      ['tavroScreenshot', []],
    ]);
    await clearCalls(page);
    await answer(page, 'tavroConfirm', { value: false });
    await page.click('#btn-restart');
    await flush(page);
    assert.deepEqual((await calls(page)).map((c) => c.name), ['tavroConfirm']);
    await page.context().close();

    const bare = await openPage(env, { bindings: BINDINGS.filter((b) => b !== 'tavroConfirm') });
    await push(bare, `window.tavroShow('recording')`);
    await bare.click('#btn-restart');
    await flush(bare);
    assert.deepEqual(bare.__dialogs, ['Restart recording?\n\nThis discards the current take and starts a fresh recording for the same session.']);
    assert.deepEqual((await barCalls(bare)).map((c) => c.name), ['tavroRestart']);
    await bare.context().close();
  });

  test('dragging starts on the pill background, never from its buttons', async () => {
    const page = await openPage(env);
    await push(page, `window.tavroWindowMode('capsule')`);
    await push(page, `window.tavroShow('recording')`);
    for (const sel of ['#btn-screenshot', '#btn-pause-resume svg', '#finish-label']) {
      await page.click(sel);
    }
    await page.click('.rec-pill', { button: 'right', position: { x: 6, y: 10 } });
    assert.equal((await calls(page, 'tavroDragWindow')).length, 0);
    for (const sel of ['.rec-pill', '#elapsed', '.meter-wrap', '#rec-dot']) {
      await page.dispatchEvent(sel, 'mousedown', { button: 0 });
    }
    assert.equal((await calls(page, 'tavroDragWindow')).length, 4);
    await page.context().close();
  });

  test('a shortcut presses its button: only with the bar shown and the button enabled', async () => {
    const keys = { pauseResume: 'Ctrl+Alt+P', screenshot: '', finish: 'Super+F9', marker: 'Ctrl+Alt+M' };
    const page = await openPage(env, { answers: { tavroShortcutKeys: { value: keys }, tavroPause: 'pending' } });
    const press = (c) => push(page, `window.tavroPressControl(${JSON.stringify(c)})`);
    // Not on the bar (the setup view): nothing.
    await press('pauseResume');
    await press('finish');
    assert.deepEqual((await barCalls(page)).map((c) => c.name), []);
    await push(page, `window.tavroShow('recording')`);
    await flush(page);
    // Tooltips and the accessible shortcut name the keys in force; a control without one has none.
    assert.deepEqual(await page.evaluate(() => ['btn-pause-resume', 'btn-screenshot', 'btn-finish'].map((id) => {
      const b = document.getElementById(id);
      return [b.title, b.getAttribute('aria-keyshortcuts')];
    })), [['Pause (Ctrl+Alt+P)', 'Control+Alt+P'], ['Screenshot', null], ['Finish and upload (Super+F9)', 'Meta+F9']]);
    await press('pauseResume');
    await flush(page);
    assert.equal(await disabled(page, '#btn-pause-resume'), true, 'the press disables the button as a click does');
    await press('pauseResume');  // while its call is pending: the disabled button ignores it
    await press('screenshot');
    await press('nonsense');
    await flush(page);
    assert.deepEqual((await barCalls(page)).map((c) => c.name), ['tavroPause', 'tavroScreenshot']);
    await push(page, `window.tavroSetPhase('paused')`);
    assert.equal(await page.evaluate(() => document.getElementById('btn-pause-resume').title), 'Resume (Ctrl+Alt+P)');
    await press('finish');
    await flush(page);
    assert.equal(await page.evaluate(() => document.getElementById('finish-label').textContent), 'Finishing…');
    await press('finish');  // Finish is disabled while finishing
    await flush(page);
    assert.deepEqual((await barCalls(page)).map((c) => c.name), ['tavroPause', 'tavroScreenshot', 'tavroStop']);
    await page.context().close();
  });
});

describe('keyboard', () => {
  const key = (page, k) => page.keyboard.press(k);
  const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.textContent.trim());

  test('each view takes the focus to its field or main button; Escape cancels, Enter submits', async () => {
    const page = await openPage(env, { answers: { tavroShouldShowWarning: { value: true } } });
    await readySetup(page);
    await push(page, `window.tavroShow('wizard-project')`);
    assert.equal(await focused(page), 'wiz-project-name');
    await key(page, 'Enter');  // an empty name: nothing
    await page.keyboard.type('Shop');
    await key(page, 'Enter');
    await flush(page);
    assert.deepEqual((await calls(page, 'tavroCreateProject')).map((c) => c.args), [['Shop', '']]);
    await push(page, `window.tavroShow('wizard-intro')`);
    assert.equal(await focused(page), 'Get started');
    await push(page, `window.tavroShow('setup')`);
    assert.equal(await focused(page), 'project');
    // Start, then Escape on the warning: back on the form, nothing started.
    await page.click('#btn-start');
    await flush(page);
    assert.equal(await visibleView(page), 'record-warning');
    assert.equal(await focused(page), 'Continue');
    await key(page, 'Escape');
    assert.equal(await visibleView(page), 'setup');
    assert.deepEqual(await calls(page, 'tavroStartSession'), []);
    // Escape on the form is its Cancel; Escape where no Cancel is does nothing.
    await key(page, 'Escape');
    await flush(page);
    assert.equal((await calls(page, 'tavroHideWindow')).length, 1);
    await push(page, `window.tavroShow('done')`);
    await key(page, 'Escape');
    await flush(page);
    assert.equal((await calls(page, 'tavroHideWindow')).length, 1);
    await page.context().close();
  });

  test('the focus ring is drawn on the theme\'s sand, the switch\'s on its slider', async () => {
    const page = await openPage(env);
    await readySetup(page);
    await page.focus('#btn-start');
    await key(page, 'Shift+Tab');
    await key(page, 'Tab');
    const ring = (sel) => page.evaluate((s) => {
      const st = getComputedStyle(document.querySelector(s));
      return [st.outlineStyle, st.outlineWidth, st.outlineColor];
    }, sel);
    assert.deepEqual(await ring('#btn-start'), ['solid', '2px', 'rgb(233, 223, 201)']);
    await page.focus('#include-mic');
    await key(page, 'Shift+Tab');
    await key(page, 'Tab');
    assert.equal(await focused(page), 'include-mic');
    assert.deepEqual(await ring('#include-mic + .slider'), ['solid', '2px', 'rgb(233, 223, 201)']);
    await key(page, 'Space');
    assert.equal(await page.evaluate(() => document.getElementById('include-mic').checked), false);
    await page.context().close();
  });
});

describe('recordings kept on this computer', () => {
  const shown = (page, sel) => page.locator(sel).isVisible();

  test('a queued stop offers retry now, which shows its progress, failure and landing', async () => {
    const page = await openPage(env, { answers: { tavroRetryUploads: 'pending' } });
    await push(page, `window.tavroShow('recording')`);
    await push(page, `window.tavroDiskWarning("Low disk space: 900 MiB free")`);
    assert.equal(await text(page, '#disk-warn'), 'Low disk space: 900 MiB free');
    await page.click('#btn-finish');
    await push(page, `window.tavroStopQueued("upload video: upload: HTTP 503")`);
    assert.equal(await visibleView(page), 'done');
    assert.equal(await text(page, '#done-title'), 'Recording kept on this computer');
    assert.equal(await text(page, '#done-msg'),
      'It could not be uploaded yet (upload video: upload: HTTP 503). The recording is kept on this computer and will be uploaded automatically.');
    assert.deepEqual([await shown(page, '#btn-done-ok'), await shown(page, '#btn-done-retry'), await shown(page, '#btn-done-review')], [true, true, false]);
    assert.equal(await hidden(page, '#disk-warn'), true, 'the bar forgets its warning');
    assert.equal(await text(page, '#finish-label'), 'Finish');

    await page.click('#btn-done-retry');
    assert.equal((await calls(page, 'tavroRetryUploads')).length, 1);
    assert.equal(await text(page, '#done-title'), 'Uploading recording');
    assert.equal(await hidden(page, '#done-actions'), true);
    await push(page, 'window.tavroUploadProgress(0.4199)');
    assert.equal(await text(page, '#done-msg'), 'Uploading 42%');
    await push(page, `window.tavroUploadRetryFailed("request upload url: backend: upload-url HTTP 503: busy")`);
    assert.equal(await text(page, '#done-title'), 'Recording kept on this computer');
    assert.match(await text(page, '#done-msg'), /^It could not be uploaded yet \(request upload url: .*busy\)\./);
    await push(page, 'window.tavroUploadProgress(0.5)');
    assert.match(await text(page, '#done-msg'), /^It could not be uploaded yet/, 'progress of a background retry leaves the view alone');

    await page.click('#btn-done-retry');
    await push(page, `window.tavroUploadLanded("s1", "The recording from 2025-01-01 01:00 was uploaded.", true)`);
    assert.equal(await text(page, '#done-title'), 'Recording uploaded');
    assert.equal(await text(page, '#done-msg'), 'The recording from 2025-01-01 01:00 was uploaded.');
    assert.deepEqual([await shown(page, '#btn-done-ok'), await shown(page, '#btn-done-retry'), await shown(page, '#btn-done-review')], [true, false, true]);
    await page.click('#btn-done-review');
    assert.deepEqual((await calls(page, 'tavroOpenReview')).map((c) => c.args), [['s1']]);
    await page.click('#btn-done-ok');
    assert.equal(await visibleView(page), 'setup');
    assert.equal(await page.locator('#notices .notice').count(), 0);
    assert.deepEqual(page.__errors, []);
    await page.context().close();
  });

  test('a gone session, a refused retry and the retry from the tray', async () => {
    const page = await openPage(env, { answers: { tavroRetryUploads: { reject: 'no recording is waiting to be uploaded' } } });
    await push(page, `window.tavroStopGone("confirm upload: backend: video-uploaded HTTP 404: gone")`);
    assert.equal(await text(page, '#done-title'), 'Recording not uploaded');
    assert.equal(await text(page, '#done-msg'),
      'The backend no longer has this session (confirm upload: backend: video-uploaded HTTP 404: gone). The recording will not be uploaded; it stays on this computer.');
    assert.deepEqual([await shown(page, '#btn-done-ok'), await shown(page, '#btn-done-retry')], [true, false]);

    await push(page, `window.tavroStopQueued("x")`);
    await page.click('#btn-done-retry');
    await flush(page);
    assert.equal(await text(page, '#done-title'), 'Nothing to upload');
    assert.equal(await text(page, '#done-msg'), 'no recording is waiting to be uploaded');

    // The tray's "Uploads waiting": the window shows the retry; it ends as the queue says.
    await push(page, 'window.tavroRetrying()');
    assert.equal(await text(page, '#done-title'), 'Uploading recording');
    await push(page, `window.tavroUploadGone("The recording from X will not be uploaded: gone.", true)`);
    assert.equal(await text(page, '#done-title'), 'Recording not uploaded');
    assert.equal(await text(page, '#done-msg'), 'The recording from X will not be uploaded: gone.');
    await page.context().close();
  });

  test('background outcomes become notices on the form: stacked, three at most, each dismissable', async () => {
    const page = await openPage(env);
    await readySetup(page);
    const notices = () => page.locator('#notices .notice-text').allTextContents();
    await push(page, `window.tavroNotice("A recording from 2025-01-01 00:10 was recovered and is being uploaded")`);
    await push(page, `window.tavroUploadLanded("s1", "The recording from 2025-01-01 00:10 was uploaded.", false)`);
    assert.equal(await visibleView(page), 'setup', 'a background landing does not change the view');
    assert.deepEqual(await notices(), ['A recording from 2025-01-01 00:10 was recovered and is being uploaded',
      'The recording from 2025-01-01 00:10 was uploaded.']);
    assert.equal(await page.locator('#notices .notice').nth(0).locator('.notice-review').count(), 0);
    await page.locator('#notices .notice').nth(1).locator('.notice-review').click();
    assert.deepEqual((await calls(page, 'tavroOpenReview')).map((c) => c.args), [['s1']]);
    assert.equal(await page.locator('#notices .notice').count(), 1, 'the opened one goes');

    await push(page, `window.tavroUploadGone("<b>gone</b>", false)`);
    await push(page, `window.tavroNotice("three")`);
    await push(page, `window.tavroNotice("four")`);
    assert.deepEqual(await notices(), ['<b>gone</b>', 'three', 'four'], 'texts stay text; the oldest goes');
    await page.locator('#notices .notice').nth(1).locator('.notice-close').click();
    assert.deepEqual(await notices(), ['<b>gone</b>', 'four']);

    await push(page, `window.tavroWindowMode('capsule')`);
    assert.equal(await page.locator('#notices').isVisible(), false, 'never on the capsule');
    await push(page, `window.tavroWindowMode('form')`);
    assert.equal(await page.locator('#notices').isVisible(), true);
    await page.context().close();
  });
});

describe('capsule rectangle reports', () => {
  test('next frame, every 300 ms only on change, again after re-entering capsule', async () => {
    const page = await openPage(env, { viewport: { width: 520, height: 52 } });
    await push(page, `window.tavroShow('recording')`);
    await push(page, `window.tavroWindowMode('capsule')`);
    assert.equal((await calls(page, 'tavroCapsuleRect')).length, 0, 'waits for the next frame');
    await page.clock.runFor(20);
    const first = await calls(page, 'tavroCapsuleRect');
    assert.equal(first.length, 1);
    const rect = await page.$eval('.rec-pill', (p) => p.getBoundingClientRect().toJSON());
    assert.deepEqual(first[0].args, [Math.floor(rect.left), Math.floor(rect.top),
      Math.ceil(rect.width) + 1, Math.ceil(rect.height) + 1]);

    await page.clock.runFor(1000);
    assert.equal((await calls(page, 'tavroCapsuleRect')).length, 1, 'unchanged: nothing sent');

    await push(page, `window.tavroTick("1:02:03")`); // a wider timer widens the pill
    await page.clock.runFor(300);
    assert.equal((await calls(page, 'tavroCapsuleRect')).length, 2, 'changed: sent by the timer');

    await push(page, `window.tavroWindowMode('form')`);
    await push(page, `window.tavroWindowMode('capsule')`);
    await page.clock.runFor(20);
    const again = await calls(page, 'tavroCapsuleRect');
    assert.equal(again.length, 3, 'sent at once after re-entering capsule');
    assert.deepEqual(again[2].args, again[1].args);

    await push(page, `window.tavroWindowMode('countdown')`);
    await push(page, `window.tavroTick("00:01")`);
    await page.clock.runFor(2000);
    assert.equal((await calls(page, 'tavroCapsuleRect')).length, 3, 'stopped outside capsule');
    await page.context().close();
  });

  test('a pill 200.2 px wide at left 10.7 reports x 10 and width 202', async () => {
    const page = await openPage(env, { viewport: { width: 520, height: 52 } });
    await page.addStyleTag({ content: '.rec-pill{position:fixed!important;left:10.7px;top:5.5px;width:200.2px;height:30.5px}' });
    await push(page, `window.tavroShow('recording')`);
    await push(page, `window.tavroWindowMode('capsule')`);
    await page.clock.runFor(20);
    assert.deepEqual((await calls(page, 'tavroCapsuleRect'))[0].args, [10, 5, 202, 32]);
    await page.context().close();
  });

  test('a hidden pill or a rejected report sends nothing more', async () => {
    const page = await openPage(env, { answers: { tavroCapsuleRect: { reject: 'x' } } });
    await push(page, `window.tavroWindowMode('capsule')`); // recording view still hidden: width 0
    await page.clock.runFor(700);
    assert.equal((await calls(page, 'tavroCapsuleRect')).length, 0);
    await push(page, `window.tavroShow('recording')`);
    await page.clock.runFor(700);
    assert.equal((await calls(page, 'tavroCapsuleRect')).length, 1);
    assert.deepEqual(page.__errors, []);
    await page.context().close();
  });
});

describe('start, warning and countdown', () => {
  test('countdown shows 3, 2, 1 and starts at 3 s with the six texts', async () => {
    const page = await openPage(env, { answers: { tavroShouldShowWarning: { value: false }, tavroStartSession: 'pending' } });
    await readySetup(page);
    await page.selectOption('#mode', 'design');
    assert.equal(await text(page, '#mode-caption'),
      'Talk through a design or feature idea. The AI produces a feature spec with tasks and acceptance criteria.');
    await page.fill('#app-url', '  http://localhost:5173/app  ');
    await page.click('#btn-start');
    await flush(page);
    assert.equal(await visibleView(page), 'countdown');
    assert.equal(await page.evaluate(() => document.body.className), 'mode-countdown');
    assert.deepEqual((await calls(page, 'tavroCountdownMode')).map((c) => c.args), [[true, 'd1']]);
    const seen = [await text(page, '#countdown-num')];
    for (let i = 0; i < 2; i++) {
      await page.clock.runFor(999);
      assert.equal(await text(page, '#countdown-num'), seen[seen.length - 1]);
      await page.clock.runFor(1);
      seen.push(await text(page, '#countdown-num'));
    }
    assert.deepEqual(seen, ['3', '2', '1']);
    await page.clock.runFor(999);
    assert.equal((await calls(page, 'tavroStartSession')).length, 0, 'not before 3 s');
    await page.clock.runFor(1);
    assert.deepEqual((await calls(page, 'tavroStartSession')).map((c) => c.args),
      [['s1', 'd1', 'design', 'http://localhost:5173/app', 'true', 'true']]);
    await page.clock.runFor(5000);
    assert.equal((await calls(page, 'tavroStartSession')).length, 1);
    assert.equal(await visibleView(page), 'countdown', 'success waits for the native side');
    await page.context().close();
  });

  test('microphone off and diagnostics available but unticked send "false" "false"', async () => {
    const page = await openPage(env, { answers: { tavroShouldShowWarning: { value: false } } });
    await readySetup(page);
    await page.fill('#app-url', 'http://localhost:3000');
    await page.click('#include-mic + .slider');
    await page.click('#capture-diagnostics + .slider');
    await page.click('#btn-start');
    await flush(page);
    await page.clock.runFor(3000);
    assert.deepEqual((await calls(page, 'tavroStartSession'))[0].args,
      ['s1', 'd1', 'qa', 'http://localhost:3000', 'false', 'false']);
    await page.context().close();
  });

  test('diagnostics ticked without an app URL are not requested', async () => {
    const page = await openPage(env, { answers: { tavroShouldShowWarning: { value: false } } });
    await readySetup(page);
    await page.click('#btn-start');
    await flush(page);
    await page.clock.runFor(3000);
    assert.deepEqual((await calls(page, 'tavroStartSession'))[0].args, ['s1', 'd1', 'qa', '', 'false', 'true']);
    await page.context().close();
  });

  test('the warning: shown on true or failure, skip remembered, cancel drops the start', async () => {
    const page = await openPage(env, { answers: { tavroShouldShowWarning: { value: true } } });
    await readySetup(page);
    await page.$eval('#warn-skip-cb', (cb) => { cb.checked = true; });
    await page.click('#btn-start');
    await flush(page);
    assert.equal(await visibleView(page), 'record-warning');
    assert.equal(await page.isChecked('#warn-skip-cb'), false, 'unticked when shown');
    await page.click('#view-record-warning .btn-ghost');
    assert.equal(await visibleView(page), 'setup');
    await page.clock.runFor(5000);
    assert.equal((await calls(page, 'tavroStartSession')).length, 0);

    await answer(page, 'tavroShouldShowWarning', { reject: 'prefs broken' });
    await page.click('#btn-start');
    await flush(page);
    assert.equal(await visibleView(page), 'record-warning');
    await page.check('#warn-skip-cb');
    await page.click('#view-record-warning .btn:not(.btn-ghost)');
    assert.deepEqual((await calls(page, 'tavroSetSkipWarning')).map((c) => c.args), [[true]]);
    assert.equal(await visibleView(page), 'countdown');
    await page.clock.runFor(3000);
    assert.equal((await calls(page, 'tavroStartSession')).length, 1);
    await page.context().close();
  });

  test('a failed start returns to the form and shows the error there', async () => {
    const page = await openPage(env, { answers: { tavroShouldShowWarning: { value: false }, tavroStartSession: { reject: 'capture: helper not found' } } });
    await readySetup(page);
    await page.click('#btn-start');
    await flush(page);
    await page.clock.runFor(3000);
    await flush(page);
    assert.equal(await visibleView(page), 'setup');
    assert.equal(await page.evaluate(() => document.body.className), 'mode-form');
    assert.deepEqual((await calls(page, 'tavroCountdownMode')).map((c) => c.args), [[true, 'd1'], [false]]);
    assert.equal(await hidden(page, '#setup-err'), false);
    assert.equal(await text(page, '#setup-err'), 'Could not start: capture: helper not found');
    // The next Start hides it again.
    await page.click('#btn-start');
    assert.equal(await hidden(page, '#setup-err'), true);
    assert.equal(await text(page, '#setup-err'), '');
    await page.context().close();
  });
});

describe('forms and their errors', () => {
  test('system sound: the switch shows the preference, stores each change, and a refused one is put back', async () => {
    const page = await openPage(env, { answers: { tavroRecordSystemSound: { value: true } } });
    await readySetup(page);
    await flush(page);
    assert.equal(await page.isChecked('#include-system-sound'), true);
    await page.click('#include-system-sound + .slider');
    await flush(page);
    assert.equal(await page.isChecked('#include-system-sound'), false);
    await answer(page, 'tavroSetRecordSystemSound', { reject: 'prefs: save: prefs: rename error: Read-only file system' });
    await page.click('#include-system-sound + .slider');
    await flush(page);
    assert.equal(await page.isChecked('#include-system-sound'), false, 'put back after the failure');
    assert.equal(await text(page, '#setup-err'),
      'Could not change "Record system sound": prefs: save: prefs: rename error: Read-only file system');
    assert.deepEqual((await calls(page, 'tavroSetRecordSystemSound')).map((c) => c.args), [[false], [true]]);
    await page.context().close();

    // Off by default: a host that says false (or answers nothing yet) leaves it off.
    const fresh = await openPage(env, { answers: { tavroRecordSystemSound: { value: false } } });
    await readySetup(fresh);
    await flush(fresh);
    assert.equal(await fresh.isChecked('#include-system-sound'), false);
    await fresh.context().close();
  });

  test('start at login: the switch shows the entry, changes it, and a refused change is put back', async () => {
    const page = await openPage(env, { answers: { tavroStartAtLogin: { value: true } } });
    await readySetup(page);
    await flush(page);
    assert.equal(await hidden(page, '#login-row'), false);
    assert.equal(await page.isChecked('#start-at-login'), true);
    await page.click('#start-at-login + .slider');
    await flush(page);
    assert.equal(await page.isChecked('#start-at-login'), false);
    await answer(page, 'tavroSetStartAtLogin', { reject: 'autostart: create /h/.config/autostart: File exists' });
    await page.click('#start-at-login + .slider');
    await flush(page);
    assert.equal(await page.isChecked('#start-at-login'), false, 'put back after the failure');
    assert.equal(await text(page, '#setup-err'), 'Could not change "Start at login": autostart: create /h/.config/autostart: File exists');
    assert.deepEqual((await calls(page, 'tavroSetStartAtLogin')).map((c) => c.args), [[false], [true]]);
    await page.context().close();

    // Before the host has bound it the switch stays hidden, and appears once it is bound
    // (the first setup view can come first); a host without it never shows it.
    for (const bindLater of [true, false]) {
      const unbound = await openPage(env, { bindings: BINDINGS.filter((b) => !/StartAtLogin/.test(b)) });
      await push(unbound, `window.tavroShow('setup')`);
      await readySetup(unbound);
      await flush(unbound);
      assert.equal(await hidden(unbound, '#login-row'), true);
      await unbound.clock.runFor(500);
      if (bindLater) await unbound.evaluate(() => { window.tavroStartAtLogin = async () => true; });
      await unbound.clock.runFor(200);
      await flush(unbound);
      assert.equal(await hidden(unbound, '#login-row'), !bindLater, `bound later: ${bindLater}`);
      if (bindLater) assert.equal(await unbound.isChecked('#start-at-login'), true);
      await unbound.clock.runFor(15000);  // the wait ends
      assert.deepEqual(unbound.__errors, []);
      await unbound.context().close();
    }
  });

  test('add scenario: enabled by a trimmed name, error text, cleared on success', async () => {
    const page = await openPage(env, { answers: { tavroCreateScenario: { reject: 'create scenario: HTTP 409' } } });
    await readySetup(page);
    await page.fill('#new-scenario-name', '   ');
    assert.equal(await disabled(page, '#btn-add-scenario'), true);
    await page.fill('#new-scenario-name', '  Search  ');
    assert.equal(await disabled(page, '#btn-add-scenario'), false);
    await page.click('#btn-add-scenario');
    await flush(page);
    assert.equal(await text(page, '#setup-err'), 'Could not add scenario: create scenario: HTTP 409');
    await answer(page, 'tavroCreateScenario', { value: null });
    await page.click('#btn-add-scenario');
    await flush(page);
    assert.equal(await hidden(page, '#setup-err'), true);
    assert.equal(await page.inputValue('#new-scenario-name'), '');
    assert.equal(await disabled(page, '#btn-add-scenario'), true);
    assert.deepEqual((await calls(page, 'tavroCreateScenario')).map((c) => c.args), [['p1', 'Search'], ['p1', 'Search']]);
    // Changing the project asks for its scenarios.
    await push(page, `window.tavroProjects([{"id":"p1","name":"Shop"},{"id":"p2","name":"Blog"}])`);
    await page.selectOption('#project', 'p2');
    assert.deepEqual((await calls(page, 'tavroSelectProject')).map((c) => c.args), [['p2']]);
    await page.context().close();
  });

  test('wizard: navigation, enablement, calls and error texts', async () => {
    const page = await openPage(env, { answers: { tavroCreateProject: { reject: 'x' }, tavroCreateScenario: { reject: 'y' } } });
    await push(page, 'window.tavroProjects([])');
    assert.equal(await visibleView(page), 'wizard-intro');
    await page.click('text=Get started');
    assert.equal(await visibleView(page), 'wizard-project');
    assert.equal(await disabled(page, '#btn-wiz-project'), true);
    await page.fill('#wiz-project-name', ' Corvana ');
    await page.fill('#wiz-project-desc', ' the site ');
    await page.click('#btn-wiz-project');
    await flush(page);
    assert.equal(await text(page, '#wizard-err-project'), "Couldn't create the project — check your connection and try again.");
    await answer(page, 'tavroCreateProject', { value: null });
    await page.click('#btn-wiz-project');
    await flush(page);
    assert.equal(await visibleView(page), 'wizard-scenario');
    assert.equal(await hidden(page, '#wizard-err-project'), true);
    await push(page, `window.tavroAddProject({"id":"p9","name":"Corvana"})`);
    await page.fill('#wiz-scenario-name', 'Checkout');
    await page.click('#btn-wiz-scenario');
    await flush(page);
    assert.equal(await text(page, '#wizard-err-scenario'), "Couldn't create the scenario — check your connection and try again.");
    await page.click('#view-wizard-scenario .btn-ghost');
    assert.equal(await visibleView(page), 'wizard-project');
    assert.equal(await hidden(page, '#wizard-err-scenario'), true);
    await page.click('#btn-wiz-project');
    await answer(page, 'tavroCreateScenario', { value: null });
    await page.click('#btn-wiz-scenario');
    await flush(page);
    assert.equal(await visibleView(page), 'setup');
    assert.deepEqual((await calls(page)).filter((c) => c.name.startsWith('tavroCreate')).map((c) => [c.name, c.args]), [
      ['tavroCreateProject', ['Corvana', ' the site ']],
      ['tavroCreateProject', ['Corvana', ' the site ']],
      ['tavroCreateScenario', ['p9', 'Checkout']],
      ['tavroCreateProject', ['Corvana', ' the site ']],
      ['tavroCreateScenario', ['p9', 'Checkout']],
    ]);
    // Cancel on the intro hides the window.
    await push(page, `window.tavroShow('wizard-intro')`);
    await page.click('#view-wizard-intro .btn-ghost');
    assert.equal((await calls(page, 'tavroHideWindow')).length, 1);
    await page.context().close();
  });

  test('token sign-in: empty token, failure text, trimmed token', async () => {
    const page = await openPage(env, { answers: { tavroSignIn: { reject: 'invalid token (backend: 401)' } } });
    await push(page, `window.tavroShow('signin')`);
    await page.click('#view-signin .btn');
    assert.equal(await text(page, '#signin-err'), 'Enter a token.');
    await page.fill('#token', '  tavro_abc  ');
    await page.click('#view-signin .btn');
    await flush(page);
    assert.equal(await text(page, '#signin-err'), 'Sign-in failed: invalid token (backend: 401)');
    assert.deepEqual((await calls(page, 'tavroSignIn')).map((c) => c.args), [['tavro_abc']]);
    await page.context().close();
  });
});

describe('onboarding', () => {
  test('refresh at once and every 2 s while shown; Done needs both permissions and an account', async () => {
    const page = await openPage(env, {
      flags: { signedIn: false, onboarding: true },
      answers: {
        tavroPermissions: { value: { screen: true, mic: false } },
        tavroAccountInfo: { value: { state: 'out', email: 'a@b.c' } },
      },
    });
    await flush(page);
    const row = (k) => page.evaluate((k) => ({
      ok: !document.querySelector(`#perm-icon-${k} .p-ok`).classList.contains('hidden'),
      no: !document.querySelector(`#perm-icon-${k} .p-no`).classList.contains('hidden'),
      grant: !document.getElementById(`btn-grant-${k}`).classList.contains('hidden'),
    }), k);
    assert.deepEqual(await row('screen'), { ok: true, no: false, grant: false });
    assert.deepEqual(await row('mic'), { ok: false, no: true, grant: true });
    assert.equal(await text(page, '#account-status'), 'Not signed in');
    assert.equal(await text(page, '#btn-account'), 'Sign in with browser');
    assert.equal(await disabled(page, '#btn-onboarding-done'), true);
    const count = async () => (await calls(page, 'tavroPermissions')).length;
    assert.equal(await count(), 1);

    await answer(page, 'tavroPermissions', { value: { screen: true, mic: true } });
    await answer(page, 'tavroAccountInfo', { value: { state: 'in', email: '' } });
    await page.clock.runFor(1999);
    assert.equal(await count(), 1);
    await page.clock.runFor(1);
    await flush(page);
    assert.equal(await count(), 2);
    assert.equal(await text(page, '#account-status'), 'Signed in as your account');
    assert.equal(await text(page, '#btn-account'), 'Sign out');
    assert.equal(await disabled(page, '#btn-onboarding-done'), false);

    // An empty permissions answer keeps the previous state.
    await answer(page, 'tavroPermissions', { value: null });
    await page.clock.runFor(2000);
    await flush(page);
    assert.deepEqual(await row('mic'), { ok: true, no: false, grant: false });

    // Showing it again does not start a second timer; another view stops it.
    await push(page, `window.tavroShow('onboarding')`);
    const before = await count();
    await page.clock.runFor(2000);
    assert.equal(await count(), before + 1);
    await push(page, `window.tavroShow('setup')`);
    await page.clock.runFor(10000);
    assert.equal(await count(), before + 1);

    await push(page, `window.tavroShow('onboarding')`);
    await page.click('#btn-onboarding-done');
    // Granted rows hide their Grant buttons; their handlers still call the bindings.
    await page.$eval('#btn-grant-screen', (b) => b.click());
    await page.$eval('#btn-grant-mic', (b) => b.click());
    await page.click('.perm-caption-row .btn');
    const names = (await calls(page)).map((c) => c.name);
    for (const n of ['tavroOnboardingDone', 'tavroGrantScreen', 'tavroGrantMic', 'tavroQuitRelaunch']) {
      assert.ok(names.includes(n), n);
    }
    await page.context().close();
  });

  test('account button: browser sign-in busy state and both failure texts', async () => {
    const page = await openPage(env, {
      flags: { signedIn: false, onboarding: true },
      answers: { tavroAccountInfo: { value: { state: 'out', email: '' } }, tavroSignInBrowser: 'pending' },
    });
    await flush(page);
    await page.click('#btn-account');
    assert.equal(await text(page, '#btn-account'), 'Waiting for browser…');
    assert.equal(await disabled(page, '#btn-account'), true);
    await page.clock.runFor(2000); // a refresh meanwhile leaves the busy text alone
    await flush(page);
    assert.equal(await text(page, '#btn-account'), 'Waiting for browser…');
    await settle(page, 'tavroSignInBrowser', { reject: 'auth: timed out' });
    await flush(page);
    assert.equal(await text(page, '#onboarding-err'), 'Sign-in failed: auth: timed out');
    assert.equal(await disabled(page, '#btn-account'), false);
    assert.equal(await text(page, '#btn-account'), 'Sign in with browser');

    await answer(page, 'tavroAccountInfo', { value: { state: 'in', email: 'me@x.io' } });
    await answer(page, 'tavroSignOut', { reject: 'could not remove token: locked' });
    await page.clock.runFor(2000);
    await flush(page);
    assert.equal(await text(page, '#account-status'), 'Signed in as me@x.io');
    await page.click('#btn-account');
    await flush(page);
    assert.equal(await text(page, '#onboarding-err'), 'Sign-out failed: could not remove token: locked');
    assert.equal((await calls(page, 'tavroSignOut')).length, 1);
    await page.context().close();
  });
});
