// The rendered document, theme and fonts in a real browser; screenshots of every view as
// test artifacts (TAVRO_PAGE_ARTIFACTS).
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { artifactDir, openPage, push, startEnv, visibleView } from './page_harness.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => {
  if (env) {
    assert.deepEqual(env.outside, [], 'nothing may load from outside 127.0.0.1');
    await env.close();
  }
});

const sha = (buf) => createHash('sha256').update(buf).digest('hex');

// Loads the four faces and reports which ones the browser could use.
async function loadFonts(page) {
  return page.evaluate(async () => {
    const specs = ['600 24px Fraunces', '400 13px Inter', '600 13px Inter', '400 15px "JetBrains Mono"', '500 11px "JetBrains Mono"'];
    const out = {};
    for (const s of specs) {
      const faces = await document.fonts.load(s);
      out[s] = faces.length > 0 && faces.every((f) => f.status === 'loaded');
    }
    await document.fonts.ready;
    return out;
  });
}

// Fails when something sticks out sideways: the page scrolls horizontally or an element's box
// reaches past the card's content edge.
async function overflow(page) {
  return page.evaluate(() => {
    const out = [];
    const de = document.documentElement;
    if (de.scrollWidth > de.clientWidth) out.push(`page scrolls sideways (${de.scrollWidth} > ${de.clientWidth})`);
    for (const el of document.querySelectorAll('.view:not(.hidden) *')) {
      if (el.closest('.hidden') || el.getClientRects().length === 0) continue;
      const r = el.getBoundingClientRect();
      if (r.right > de.clientWidth + 0.5) out.push(`${el.tagName}#${el.id}.${el.className} ends at ${r.right}`);
      if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX === 'hidden') {
        out.push(`${el.tagName}#${el.id} clips its content`);
      }
    }
    return out;
  });
}

describe('document and fonts', () => {
  test('fonts are served byte for byte and every face loads', async () => {
    const page = await openPage(env, { clock: false });
    const got = await page.evaluate(async () => {
      const r = await fetch('/fonts/Inter.ttf');
      const bytes = new Uint8Array(await r.arrayBuffer());
      const missing = await fetch('/fonts/Nope.ttf');
      const part = await fetch('/fonts/Inter.ttf', { headers: { Range: 'bytes=0-3' } });
      return {
        status: r.status, type: r.headers.get('content-type'), bytes: Array.from(bytes),
        missing: missing.status,
        part: [part.status, part.headers.get('content-range'), Array.from(new Uint8Array(await part.arrayBuffer()))],
      };
    });
    const want = readFileSync(process.env.TAVRO_FONT_SRC_INTER);
    assert.equal(got.status, 200);
    assert.equal(got.type, 'font/ttf');
    assert.equal(got.bytes.length, want.length);
    assert.equal(sha(Buffer.from(got.bytes)), sha(want), 'Inter.ttf differs from the package file');
    assert.equal(got.missing, 404);
    assert.deepEqual(got.part, [206, `bytes 0-3/${want.length}`, [0, 1, 0, 0]]);
    assert.deepEqual(Object.values(await loadFonts(page)), [true, true, true, true, true]);
    await page.context().close();
  });

  test('theme rules that carry behaviour', async () => {
    const page = await openPage(env);
    const css = (sel, prop) => page.$eval(sel, (el, p) => getComputedStyle(el).getPropertyValue(p), prop);
    assert.equal(await css('body', 'background-color'), 'rgba(0, 0, 0, 0)');
    assert.equal(await css('#card', 'background-color'), 'rgb(27, 24, 20)');
    assert.equal(await css('#card', 'padding-top'), '22px');
    assert.equal(await css(':root', 'color-scheme'), 'dark');
    assert.equal(await css('#diag-row', 'opacity'), '0.45');
    assert.equal(await css('#diag-row', 'pointer-events'), 'none');
    assert.equal(await css('#finish-spin', 'display'), 'none');

    // hidden wins over the capsule layout of the recording view.
    await push(page, `window.tavroWindowMode('capsule')`);
    assert.equal(await css('#view-recording', 'display'), 'none');
    await push(page, `window.tavroShow('recording')`);
    assert.equal(await css('#view-recording', 'display'), 'flex');
    assert.equal(await css('#card', 'background-color'), 'rgba(0, 0, 0, 0)');
    assert.equal(await css('#card', 'padding-top'), '0px');
    assert.equal(await css('body', 'overflow-y'), 'hidden');
    assert.equal(await css('.rec-pill', 'box-shadow'), 'rgba(0, 0, 0, 0.4) 0px 8px 24px 0px');
    await push(page, `window.tavroSetPhase('finishing')`);
    assert.equal(await css('.rec-pill', 'opacity'), '0.85');
    assert.equal(await css('#btn-screenshot', 'opacity'), '0.4');
    assert.equal(await css('#btn-screenshot', 'pointer-events'), 'none');
    assert.equal(await css('#btn-finish', 'pointer-events'), 'none');
    assert.equal(await css('#finish-spin', 'animation-duration'), '0.8s');

    // Countdown: solid bark on this platform (no compositor is guaranteed), a dim backdrop otherwise.
    await push(page, `window.tavroWindowMode('countdown')`);
    assert.equal(await css('#card', 'background-color'), 'rgb(27, 24, 20)');
    await page.evaluate(() => { document.body.dataset.plat = 'mac'; });
    assert.equal(await css('#card', 'background-color'), 'rgba(0, 0, 0, 0.55)');
    await page.context().close();
  });
});

// Screenshots: every view in form mode at 520×560, the countdown at 300×300, the capsule at
// 520×52 in three phases. Each one must not overflow sideways.
describe('screenshots', () => {
  const dir = artifactDir();
  async function shoot(page, name) {
    await loadFonts(page);
    assert.deepEqual(await overflow(page), [], name);
    if (dir) await page.screenshot({ path: join(dir, `${name}.png`) });
  }

  async function populated(flags = { signedIn: true, onboarding: false }, viewport) {
    const page = await openPage(env, {
      flags,
      viewport,
      answers: {
        tavroPermissions: { value: { screen: true, mic: false } },
        tavroAccountInfo: { value: { state: 'in', email: 'dana.reyes@corvana.example' } },
      },
    });
    await push(page, `window.tavroProjects([{"id":"p1","name":"Corvana website"},{"id":"p2","name":"Billing portal"}])`);
    await push(page, `window.tavroScenarios([{"id":"s1","name":"Checkout with a saved card and a discount code"}])`);
    await push(page, `window.tavroTargets({"displays":[{"id":"d1","label":"Built-in Retina Display (2560×1600)"}],"windows":[{"id":"w1","label":"Firefox — Corvana checkout — a very long window title that goes on"}]})`);
    return page;
  }

  test('form views at 520×560', async () => {
    const page = await populated({ signedIn: false, onboarding: true });
    assert.equal(await visibleView(page), 'onboarding');
    await page.clock.runFor(10);
    await shoot(page, 'form-onboarding');

    for (const view of ['signin', 'setup', 'wizard-intro', 'wizard-project', 'wizard-scenario', 'record-warning']) {
      await push(page, `window.tavroShow('${view}')`);
      await shoot(page, `form-${view}`);
    }
    // The setup view with an app URL, errors shown and the design mode.
    await push(page, `window.tavroShow('setup')`);
    await page.fill('#app-url', 'http://localhost:5173');
    await page.selectOption('#mode', 'design');
    await push(page, `window.tavroTargets({})`);
    await page.evaluate(() => {
      const e = document.getElementById('setup-err');
      e.textContent = 'Could not start: capture: helper exited before it started (exit status 1)';
      e.classList.remove('hidden');
    });
    await shoot(page, 'form-setup-errors');
    // Notices above the form push it past the window's bottom: Start and the error stay in
    // sight, the fields scroll beneath them.
    for (let i = 0; i < 2; i++) {
      await push(page, `window.tavroNotice("The recording from 2026-12-15 06:47 will not be uploaded: the backend no longer has its session. It stays on this computer at /home/dana/.local/share/Tavro/Recordings/tavro-218794f1-da47-43c8-8bfc-bfe3958f3d17-1797317274.mp4.")`);
    }
    const inSight = await page.evaluate(() => {
      const h = document.documentElement.clientHeight;
      const bottom = (id) => document.getElementById(id).getBoundingClientRect().bottom;
      return { scrolls: document.documentElement.scrollHeight > h, start: bottom('btn-start') <= h, err: bottom('setup-err') <= h };
    });
    assert.deepEqual(inSight, { scrolls: true, start: true, err: true });
    await shoot(page, 'form-setup-notices');
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await shoot(page, 'form-setup-notices-scrolled');
    await push(page, `window.tavroDone("Uploading… the review page will open in your browser when ready.", "", false)`);
    await shoot(page, 'form-done');
    await push(page, `window.tavroStopFailed("upload: PUT https://storage.example/v/1: HTTP 503 Service Unavailable")`);
    await shoot(page, 'form-done-failed');
    await page.context().close();
  });

  test('countdown at 300×300', async () => {
    const page = await openPage(env, { viewport: { width: 300, height: 300 }, answers: { tavroShouldShowWarning: { value: false } } });
    await push(page, `window.tavroScenarios([{"id":"s1","name":"Checkout"}])`);
    await push(page, `window.tavroTargets({"displays":[{"id":"d1","label":"Main"}],"windows":[]})`);
    await page.click('#btn-start');
    await page.evaluate(() => 0);
    assert.equal(await visibleView(page), 'countdown');
    await shoot(page, 'countdown');
    await page.context().close();
  });

  test('capsule at 520×52: recording, paused, finishing', async () => {
    const page = await openPage(env, { viewport: { width: 520, height: 52 } });
    await push(page, `window.tavroWindowMode('capsule')`);
    await push(page, `window.tavroShow('recording')`);
    await push(page, `window.tavroTick("12:07")`);
    await push(page, 'window.tavroMicLevel(0.62)');
    await page.clock.runFor(200);
    await shoot(page, 'capsule-recording');
    await push(page, `window.tavroSetPhase('paused')`);
    await push(page, 'window.tavroMicLevel(0)');
    await page.clock.runFor(200);
    await shoot(page, 'capsule-paused');
    await push(page, `window.tavroSetPhase('finishing')`);
    await push(page, 'window.tavroUploadProgress(0.46)');
    await page.clock.runFor(200);
    await shoot(page, 'capsule-finishing');
    // The pill fits the capsule window.
    const r = await page.$eval('.rec-pill', (p) => p.getBoundingClientRect().toJSON());
    assert.ok(r.left >= 0 && r.right <= 520 && r.top >= 0 && r.bottom <= 52, JSON.stringify(r));
    await page.context().close();
  });
});
