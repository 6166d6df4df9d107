// Memory of the program waiting in the tray, and the time to show its window again.
//
// On a private desktop (Xvfb, openbox, keyring, development backend; see desktop-env.mjs) the
// real program starts signed in, as a user starts it (no WebDriver, no automation). Printed in
// one run: the PSS of the program's whole process tree (the program, WebKit's network and web
// processes, their bubblewrap sandboxes) with the window open, then after it was closed to
// the tray, 31 s and 40 s after it was closed, and the time from the tray's
// "New Session…" to the page loaded again (the program's log line, polled every 10 ms) and
// to the setup view painted (screen grabs of the screen compared with the one before) — once
// with the click alone, once as a tray host does it: the menu announced (AboutToShow) and the
// click --reach ms later, a person's move from the icon to the item.
//
//   node bench/app/tray_memory.mjs [--build build] [--delay 30] [--rounds 3]
import fs from 'node:fs';
import path from 'node:path';
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { parseArgs } from 'node:util';

import { DesktopEnv, childrenOf } from '../../scripts/lib/desktop-env.mjs';
import { waitFor } from '../../scripts/lib/webdriver.mjs';
import { aboutToShow, click, trayMenu } from '../../tests/e2e/tray.mjs';

const run = promisify(execFile);
const { values: opt } = parseArgs({
  options: {
    build: { type: 'string', default: path.resolve(import.meta.dirname, '../../build') },
    delay: { type: 'string', default: '30' },
    rounds: { type: 'string', default: '2' },
    reach: { type: 'string', default: '300' },
    detail: { type: 'boolean', default: false },
  },
});
const TOKEN = 'bench-token-51c2';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function tree(pid) {
  const out = [pid];
  for (const c of childrenOf(pid)) out.push(...tree(c.pid));
  return out;
}

// PSS in KiB per process name over the tree below pid.
function pss(pid) {
  const by = {};
  let total = 0;
  for (const p of tree(pid)) {
    let text = '';
    let comm = '?';
    try {
      text = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      comm = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim();
    } catch {
      continue; // ended meanwhile
    }
    const kib = Number(/^Pss:\s+(\d+) kB/m.exec(text)?.[1] ?? 0);
    by[comm] = (by[comm] ?? 0) + kib;
    total += kib;
  }
  return { total, by };
}

// The program's own largest mappings by PSS (heap, libraries), for --detail.
function mappings(pid, top = 12) {
  const by = {};
  let name = '';
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) name = path.basename(head[1] || '[anon]');
    const m = /^Pss:\s+(\d+) kB/.exec(line);
    if (m) by[name] = (by[name] ?? 0) + Number(m[1]);
  }
  return Object.entries(by).sort((a, b) => b[1] - a[1]).slice(0, top).map(([k, v]) => `${k} ${mib(v)}`).join(', ');
}

const mib = (kib) => (kib / 1024).toFixed(1);
const show = (label, m) =>
  console.log(`${label.padEnd(34)} ${mib(m.total).padStart(6)} MiB   ` +
    Object.entries(m.by).sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k} ${mib(v)}`).join(', '));

async function windowId(env) {
  const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Tavro$'], { env: env.env });
  return stdout.trim().split('\n')[0];
}

// The whole screen: only the window changes on it.
async function grab(env) {
  const { stdout } = await run('import', ['-window', 'root', 'rgb:-'], { env: env.env, encoding: 'buffer', maxBuffer: 1 << 26 });
  return stdout;
}

function differs(a, b) {
  if (!a || !b || a.length !== b.length) return true;
  let n = 0;
  for (let i = 0; i < a.length; i += 4) if (a[i] !== b[i]) n++;
  return n > a.length / 4 / 200; // more than 0.5 % of the sampled bytes
}

const env = await DesktopEnv.start({ screen: '1024x640' });
try {
  await env.startBackend({ token: TOKEN });
  env.token = TOKEN;  // the project below belongs to the program's user
  const project = (await env.api('POST', '/api/app/projects', { name: 'Shop', description: '' })).body;
  await env.api('POST', `/api/app/projects/${project.id}/scenarios`, { name: 'Checkout', description: '' });
  const store = execFile('secret-tool', ['store', '--label=Tavro token', 'service', 'com.tolvane.tavro', 'username',
    'tavro-worker-auth-token'], { env: env.env });
  store.stdin.end(TOKEN);
  await new Promise((r) => store.on('exit', r));
  fs.mkdirSync(env.p('config', 'Tavro'), { recursive: true, mode: 0o700 });
  fs.writeFileSync(env.p('config', 'Tavro', 'prefs.json'), JSON.stringify({ skipRecordWarning: true, onboardingComplete: true }));

  const log = env.p('localappdata', 'Tavro', 'Logs', 'tavro-desktop.log');
  const program = spawn(path.join(opt.build, 'bin/tavro-desktop'), [], {
    env: { ...env.env, TAVRO_BACKEND_URL: env.backendURL, TAVRO_HELPER_PATH: path.join(opt.build, 'bin/CaptureHelper'),
      TAVRO_PAGE_RELEASE_S: opt.delay },
    stdio: ['ignore', fs.openSync(env.p('logs', 'program-out.log'), 'a'), fs.openSync(env.p('logs', 'program-out.log'), 'a')],
  });
  env.procs.push({ name: 'program', child: program, group: false });
  const logText = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '');
  await waitFor(() => /pushTargets/.test(logText()), { timeout: 30000, what: 'the program to start' });
  await sleep(5000);
  const id = await windowId(env);
  const painted = await grab(env);
  show('window open', pss(program.pid));
  if (opt.detail) console.log(`  program: ${mappings(program.pid)}`);
  const tray = await waitFor(() => trayMenu(env, program.pid), { what: 'the tray menu' });

  const delay = Number(opt.delay);
  for (let round = 1; round <= Number(opt.rounds); round++) {
    await run('xdotool', ['windowactivate', '--sync', id, 'key', '--clearmodifiers', 'alt+F4'], { env: env.env });
    const hidden = performance.now();
    const released = (logText().match(/page released/g) ?? []).length;
    await waitFor(() => (logText().match(/page released/g) ?? []).length > released,
      { timeout: (delay + 30) * 1000, what: 'the page to be released' });
    for (const after of [31, 40]) {
      await sleep(Math.max(0, hidden + after * 1000 - performance.now()));
      show(`round ${round}: ${after} s in the tray`, pss(program.pid));
    }
    if (opt.detail) {
      console.log(`  program: ${mappings(program.pid)}`);
      console.log(`  ${logText().split('\n').filter((l) => /page released|idle memory/.test(l)).slice(-2).join("\n  ")}`);
    }

    const back = (logText().match(/page made again/g) ?? []).length;
    const viaMenu = round % 2 === 0;
    if (viaMenu) {
      await aboutToShow(env, tray);
      await sleep(Number(opt.reach));
    }
    const t0 = performance.now();
    await click(env, tray, 'New Session…');
    let loaded = 0;
    let seen = 0;
    while (performance.now() - t0 < 10000 && (!loaded || !seen)) {
      if (!loaded && (logText().match(/page made again/g) ?? []).length > back) loaded = performance.now() - t0;
      if (!seen) {
        const shot = await grab(env).catch(() => null);
        if (shot && !differs(shot, painted)) seen = performance.now() - t0;
      }
      await sleep(10);
    }
    console.log(`round ${round}: ${viaMenu ? `menu announced, ${opt.reach} ms later ` : ''}"New Session…" → page loaded ${loaded.toFixed(0)} ms, setup view on screen ${seen ? seen.toFixed(0) : '>10000'} ms`);
    await sleep(3000);
    if (opt.detail) console.log(fs.readFileSync(env.p('logs', 'program-out.log'), 'utf8').split('\n').filter((l) => /page back/.test(l)).slice(-1).join('\n'));
    show(`round ${round}: shown again`, pss(program.pid));
  }
} finally {
  await env.stop();
}
