// The program's whole job, step by step, through its real window (a WebDriver session on an
// isolated desktop, see desktop-env.mjs): browser sign-in from onboarding, the first-run
// wizard, the start with the warning and the countdown, the recording bar's controls, finish
// and upload. Used by the headless `make run` and the end-to-end tests; each step waits for
// what the program shows (or the backend stores) with a deadline and can leave screenshots.
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { waitFor } from './webdriver.mjs';
import { CHROMIUM_WRAPPER } from './desktop-env.mjs';

const run = promisify(execFile);

export class Flow {
  // env: a DesktopEnv with a launched program; shots: folder for screenshots or null.
  constructor(env, { shots = null, log = () => {} } = {}) {
    this.env = env;
    this.s = env.session;
    this.shots = shots;
    this.log = log;
    this.n = 0;
    this.files = [];
  }

  // Saves the whole screen (what a person would see) as NN-name.png.
  async shot(name) {
    if (!this.shots) return;
    fs.mkdirSync(this.shots, { recursive: true });
    const file = path.join(this.shots, `${String(++this.n).padStart(2, '0')}-${name}.png`);
    await this.env.screen(file);
    this.files.push(file);
  }

  async step(name, fn) {
    const t = Date.now();
    await fn();
    this.log(`${name} (${((Date.now() - t) / 1000).toFixed(1)} s)`);
  }

  // Onboarding → "Sign in with browser": the desktop's handler follows the backend's sign-in
  // page to the program's loopback call-back. Signed in, the program fills its project list
  // at once: an empty one opens the wizard over the onboarding view; otherwise onboarding
  // ends with "Done".
  async signInWithBrowser() {
    const s = this.s;
    await s.waitForView('onboarding');
    await this.shot('onboarding');
    await s.click('#btn-account');
    const where = await waitFor(
      async () => {
        const v = await s.view();
        if (v !== 'onboarding') return v;
        const status = await s.exec(`return document.getElementById('account-status').textContent`);
        return status.startsWith('Signed in as') ? v : null;
      },
      { timeout: 20000, what: 'the browser sign-in to complete' },
    );
    if (where === 'onboarding') {
      await this.shot('signed-in');
      await s.click('#btn-onboarding-done');
    }
  }

  // The first-run wizard: a project, then its first scenario; ends on the setup view.
  async wizard(project, scenario) {
    const s = this.s;
    await s.waitForView('wizard-intro');
    await this.shot('wizard-intro');
    await s.click('#view-wizard-intro .actions .btn:not(.btn-ghost)');
    await s.waitForView('wizard-project');
    await s.type('#wiz-project-name', project.name);
    await s.type('#wiz-project-desc', project.description ?? '');
    await this.shot('wizard-project');
    await s.click('#btn-wiz-project');
    await s.waitForView('wizard-scenario');
    await s.type('#wiz-scenario-name', scenario);
    await this.shot('wizard-scenario');
    await s.click('#btn-wiz-scenario');
    await s.waitForView('setup');
  }

  // The setup view once its pickers are filled: { projects, scenarios, targets } as
  // [{value, text}] lists.
  async pickers() {
    return this.s.exec(`const opts = (id) => Array.from(document.getElementById(id).options).map((o) => ({ value: o.value, text: o.textContent }));
      return { projects: opts('project'), scenarios: opts('scenario'), targets: opts('target') };`);
  }

  async waitForPickers() {
    return waitFor(
      async () => {
        const p = await this.pickers();
        return p.projects.length && p.scenarios.length && p.targets.length ? p : null;
      },
      { timeout: 20000, what: 'projects, scenarios and targets in the setup view' },
    );
  }

  // Setup → Start → warning → Continue → countdown → recording bar. opts: { appUrl,
  // diagnostics, mic, target ('display' or a target id) }; returns the target id and sets
  // warned (whether the warning came first).
  async start(opts = {}) {
    const target = await this.prepare(opts);
    this.warned = await this.startPressed();
    await this.s.waitForView('recording', 15000);
    await this.recordFor(1); // the bar is placed by then
    await this.shot('recording');
    return target;
  }

  // The setup view's choices, without starting; returns the target id.
  async prepare({ appUrl = '', diagnostics = false, mic = true, target = 'display' } = {}) {
    const s = this.s;
    await s.waitForView('setup');
    const p = await this.waitForPickers();
    const t = target === 'display' ? p.targets.find((o) => !o.value.startsWith('window-')) : { value: target };
    if (!t) throw new Error(`no display among the targets: ${JSON.stringify(p.targets)}`);
    await s.select('#target', t.value);
    await setCheckbox(s, '#include-mic', mic);
    if (appUrl) {
      await s.type('#app-url', appUrl);
      await setCheckbox(s, '#capture-diagnostics', diagnostics);
    }
    await this.shot('setup');
    return t.value;
  }

  // Start, then the warning (unless the preferences skip it) and the countdown; returns
  // whether the warning was shown.
  async startPressed() {
    const s = this.s;
    await s.click('#btn-start');
    let view = '';
    await waitFor(async () => ['record-warning', 'countdown', 'recording'].includes((view = await s.view())), {
      timeout: 10000,
      what: 'the warning or the countdown',
    });
    const warned = view === 'record-warning';
    if (warned) {
      await this.shot('warning');
      await s.click('#view-record-warning .actions .btn:not(.btn-ghost)');
      await s.waitForView('countdown', 5000);
      view = 'countdown';
    }
    if (view !== 'countdown') throw new Error(`Start led to "${view}", not the countdown`);
    await this.shot('countdown');
    return warned;
  }

  // The recording bar's clock, in seconds.
  async elapsed() {
    const text = await (await this.s.find('#elapsed')).text();
    const [m, sec] = text.split(':').map(Number);
    return m * 60 + sec;
  }

  async recordFor(seconds) {
    await waitFor(async () => (await this.elapsed()) >= seconds, { timeout: seconds * 1000 + 15000, what: `${seconds} s on the clock` });
  }

  async barState() {
    return this.s.exec(`return document.getElementById('btn-pause-resume').dataset.state`);
  }

  async pause() {
    await this.s.click('#btn-pause-resume[data-state="recording"]');
    await waitFor(async () => (await this.barState()) === 'paused', { what: 'the bar to show paused' });
  }

  async resume() {
    await this.s.click('#btn-pause-resume[data-state="paused"]');
    await waitFor(async () => (await this.barState()) === 'recording', { what: 'the bar to show recording' });
  }

  async screenshotButton() {
    await this.s.click('#btn-screenshot');
  }

  async finish() {
    await this.s.click('#btn-finish');
  }

  // Delete on the bar, answering the native confirmation box with OK (alt+o).
  async deleteConfirmed() {
    await this.s.click('#btn-delete');
    const id = await waitFor(
      async () => {
        const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Delete recording\\?$'], { env: this.env.env }).catch(() => ({ stdout: '' }));
        return stdout.trim().split('\n')[0];
      },
      { timeout: 10000, what: 'the confirmation box' },
    );
    await this.shot('delete-confirm');
    await run('xdotool', ['windowactivate', '--sync', id, 'key', '--delay', '50', 'alt+o'], { env: this.env.env, timeout: 10000 });
  }

  // The session the backend created last.
  async latestSession() {
    const all = await this.env.dev('/dev/sessions');
    return all.length ? all[all.length - 1] : null;
  }

  // Waits until the backend holds the finished session with its video, and the program has
  // opened its review page; returns { record, reviewURL }.
  async waitForUpload(sessionId, timeout = 60000) {
    const want = `${this.env.backendURL}/sessions/${sessionId}/review`;
    const record = await waitFor(
      async () => {
        const r = await this.env.dev(`/dev/sessions/${sessionId}`);
        return r?.session?.status === 'finished' && r.videoFile && this.env.opened().some((o) => o.url === want) ? r : null;
      },
      { timeout, interval: 200, what: 'the upload, the finished session and the review page' },
    );
    return { record, reviewURL: want };
  }
}

async function setCheckbox(s, selector, on) {
  const el = await s.find(selector);
  if ((await el.property('checked')) !== on) {
    // The switch hides the box itself behind its slider; click the slider.
    await s.click(`${selector} + .slider`);
    await waitFor(async () => (await el.property('checked')) === on, { timeout: 5000, what: `${selector} ${on}` });
  }
}

// Renders a page of the local backend (the review page) to a PNG with headless Chromium,
// kept on loopback by the same wrapper the tests use.
export async function renderPage(url, file, { env = process.env, size = '1280,1400' } = {}) {
  const profile = fs.mkdtempSync(path.join(env.TMPDIR ?? '/tmp', 'render-'));
  try {
    await run(
      CHROMIUM_WRAPPER,
      [`--user-data-dir=${profile}`, '--hide-scrollbars', '--mute-audio', `--window-size=${size}`,
        '--virtual-time-budget=4000', `--screenshot=${file}`, url],
      { env, timeout: 60000 },
    );
  } finally {
    fs.rmSync(profile, { recursive: true, force: true });
  }
  if (!fs.existsSync(file)) throw new Error(`chromium wrote no screenshot of ${url}`);
}
