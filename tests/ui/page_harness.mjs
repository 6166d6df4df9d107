// Shared set-up of the page's browser tests: the page server built from tests/ui (RenderPage
// on "/", FontsHandler on "/fonts/"), Debian's Chromium driven by playwright-core, and page
// bindings stubbed in the page so that tests record calls and decide the answers.
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const ARTIFACTS = process.env.TAVRO_PAGE_ARTIFACTS || '';

// Every native function the page may call.
export const BINDINGS = [
  'tavroSignIn', 'tavroStartSession', 'tavroSelectProject', 'tavroCreateScenario',
  'tavroCreateProject', 'tavroConfirm', 'tavroHideWindow', 'tavroCountdownMode', 'tavroStop',
  'tavroPause', 'tavroResume', 'tavroRestart', 'tavroDelete', 'tavroScreenshot', 'tavroMarker',
  'tavroOnboardingDone', 'tavroQuitRelaunch', 'tavroPermissions', 'tavroGrantScreen',
  'tavroDragWindow', 'tavroCapsuleRect', 'tavroGrantMic', 'tavroAccountInfo',
  'tavroSignInBrowser', 'tavroCancelSignIn', 'tavroSignOut', 'tavroShouldShowWarning', 'tavroSetSkipWarning',
  'tavroRetryUploads', 'tavroOpenReview', 'tavroShortcutKeys', 'tavroShowClicks', 'tavroSetShowClicks',
  'tavroStartAtLogin', 'tavroSetStartAtLogin',
  'tavroRecordSystemSound', 'tavroSetRecordSystemSound',
];

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--headless=new',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-default-browser-check',
  '--test-type',
  '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1',
];

// Starts the page server and the browser; `close` ends both.
export async function startEnv() {
  const serverPath = process.env.TAVRO_PAGE_SERVER;
  if (!serverPath) throw new Error('TAVRO_PAGE_SERVER is not set (run through ctest)');
  const server = spawn(serverPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: server.stdout });
    lines.once('line', (line) => {
      const m = /^listening (\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
      else reject(new Error('page server said: ' + line));
    });
    server.once('exit', (code) => reject(new Error('page server exited with ' + code)));
  });
  // Playwright gives the browser a fresh temporary profile of its own.
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: false, // --headless=new is passed below with the rest of the flags
    args: CHROMIUM_ARGS,
  });
  const origin = `http://127.0.0.1:${port}`;
  const outside = [];
  return {
    origin,
    browser,
    outside, // requests that tried to leave 127.0.0.1 (must stay empty)
    async close() {
      await browser.close();
      server.stdin.end();
      server.kill();
    },
  };
}

// Opens the rendered page in a fresh context.
//   flags     {signedIn, onboarding} for RenderPage
//   bindings  names to stub (default all); others stay missing, as before the host binds them
//   answers   {name: {value} | {reject: text} | 'pending'}; the default answer is null
//   clock     install Playwright's clock before the page loads (timers under test control)
//   viewport  {width, height}
export async function openPage(env, {
  flags = { signedIn: true, onboarding: false },
  bindings = BINDINGS,
  answers = {},
  clock = true,
  viewport = { width: 520, height: 560 },
} = {}) {
  const context = await env.browser.newContext({ viewport, deviceScaleFactor: 1 });
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === '127.0.0.1') return route.continue();
    env.outside.push(url.href);
    return route.abort();
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => {
    page.__dialogs = (page.__dialogs || []).concat(d.message());
    return d.accept();
  });
  if (clock) {
    // Fake timers, paused: time moves only through page.clock.runFor.
    await page.clock.install({ time: new Date('2025-01-01T00:00:00Z') });
    await page.clock.pauseAt(new Date('2025-01-01T01:00:00Z'));
  }
  await page.addInitScript(({ names, answers }) => {
    window.__calls = [];
    window.__answers = answers;
    window.__pending = {};
    for (const name of names) {
      window[name] = (...args) => {
        window.__calls.push({ name, args });
        const a = window.__answers[name];
        if (a === 'pending') {
          return new Promise((resolve, reject) => {
            (window.__pending[name] ||= []).push({ resolve, reject });
          });
        }
        if (a && 'reject' in a) return Promise.reject(a.reject);
        return Promise.resolve(a && 'value' in a ? a.value : null);
      };
    }
  }, { names: bindings, answers });
  const q = new URLSearchParams({ signedIn: String(flags.signedIn), onboarding: String(flags.onboarding) });
  const resp = await page.goto(`${env.origin}/?${q}`);
  if (resp.status() !== 200) throw new Error('page answered ' + resp.status());
  page.__errors = errors;
  return page;
}

// Calls of one binding (or all calls) as [{name, args}].
export async function calls(page, name) {
  const all = await page.evaluate(() => window.__calls);
  return name ? all.filter((c) => c.name === name) : all;
}

export async function clearCalls(page) {
  await page.evaluate(() => { window.__calls = []; });
}

export async function answer(page, name, a) {
  await page.evaluate(([n, v]) => { window.__answers[n] = v; }, [name, a]);
}

// Settles the oldest pending call of a binding.
export async function settle(page, name, { value = null, reject } = {}) {
  await page.evaluate(([n, v, r]) => {
    const p = window.__pending[n].shift();
    if (r !== undefined) p.reject(r);
    else p.resolve(v);
  }, [name, value, reject]);
}

// Lets promise callbacks run.
export async function flush(page) {
  await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
  await page.evaluate(() => 0);
}

// The name of the one visible view, failing when not exactly one is visible.
export async function visibleView(page) {
  return page.evaluate(() => {
    const shown = [...document.querySelectorAll('.view')].filter((v) => !v.classList.contains('hidden'));
    if (shown.length !== 1) return 'visible views: ' + shown.map((v) => v.id).join(',');
    return shown[0].id.replace(/^view-/, '');
  });
}

export async function push(page, script) {
  await page.evaluate(script);
}

export function artifactDir() {
  if (!ARTIFACTS) return '';
  mkdirSync(ARTIFACTS, { recursive: true });
  return ARTIFACTS;
}
