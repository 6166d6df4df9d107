// The window shows only the program's own page: a script cannot take it to another site or
// open windows, a link the user clicks opens in the desktop's browser, and the bindings keep
// answering. Outside development mode the page has no context menu (Reload, Back, Inspect
// Element) and the reload and history keys never reach it; in development mode the menu stays.
import test from 'node:test';
import fs from 'node:fs';
import http from 'node:http';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { assert, desktop, waitFor } from './lib.mjs';

const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Another site on loopback: counts the connections made to it and records the requests.
async function otherSite(t) {
  const seen = { connections: 0, requests: [] };
  const server = http.createServer((req, res) => {
    seen.requests.push(`${req.method} ${req.url}`);
    res.end('<p>another site</p>');
  });
  server.on('connection', () => seen.connections++);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => {
    server.closeAllConnections();
    return new Promise((r) => server.close(r));
  });
  return { url: `http://127.0.0.1:${server.address().port}`, seen };
}

async function xdotool(env, ...args) {
  return (await run('xdotool', args, { env: env.env, timeout: 15000 })).stdout.trim();
}

// The program's visible windows other than its main window (a popup menu is one).
async function popups(env, main) {
  return (await env.visibleWindows('--pid', String(env.programPid))).filter((id) => id !== main);
}

async function mainWindow(env) {
  return waitFor(async () => (await env.visibleWindows('--name', '^Tavro$'))[0], {
    what: 'the program window',
  });
}

// Right-clicks the page and returns the popups that appeared within a second.
async function rightClick(env, main) {
  await xdotool(env, 'windowactivate', '--sync', main, 'mousemove', '--window', main, '260', '480', 'click', '3');
  await sleep(1000);
  const shown = await popups(env, main);
  if (shown.length) await xdotool(env, 'key', 'Escape');
  return shown;
}

test('scripts cannot take the window elsewhere; a link the user clicks opens in the browser', async (t) => {
  const { env, s } = await desktop(t, { name: 'e2e/window-guard', signedIn: true });
  const other = await otherSite(t);
  await s.waitForView('setup');
  const own = await s.exec('window.__mark = 1; return location.href;');
  const q = JSON.stringify;
  for (const js of [
    `location.href = ${q(other.url + '/assigned')};`,
    `window.open(${q(other.url + '/opened')});`,
    `const f = document.createElement('form'); f.method = 'post'; f.action = ${q(other.url + '/form')};
     document.body.appendChild(f); f.submit();`,
    `const i = document.createElement('iframe'); i.src = ${q(other.url + '/frame')}; document.body.appendChild(i);`,
  ]) {
    await s.exec(js);
    await sleep(300);
  }
  // window.open from a click (with the user's gesture, so WebKit's popup blocker lets it by).
  await s.exec(`document.body.insertAdjacentHTML('beforeend',
    '<button id="guard-open" style="position:fixed;left:10px;top:40px;z-index:99" onclick="window.open(\\'${other.url}/by-click\\')">open</button>');`);
  await s.click('#guard-open');
  await sleep(1000);
  assert.deepEqual(await s.exec('return [window.__mark, location.href];'), [1, own], 'the same page');
  assert.equal(other.seen.connections, 0, 'the other site was not even contacted');
  assert.equal((await s.exec('return tavroAccountInfo();')).state, 'in', 'the bindings answer');
  // Logged once per kind and site, however often it is tried.
  const output = fs.readFileSync(env.p('logs', 'program.log'), 'utf8');
  const origin = other.url.replace(/\/?$/, '');
  assert.equal(output.split(`refused navigation to ${origin}`).length - 1, 1, output);
  assert.equal(output.split(`refused new window to ${origin}`).length - 1, 1, output);

  // A link the user clicks.
  await s.exec(`document.body.insertAdjacentHTML('beforeend',
    '<a id="guard-link" href=${other.url}/clicked style="position:fixed;left:10px;top:10px;z-index:99;background:#fff">a link</a>');`);
  await s.click('#guard-link');
  await waitFor(() => env.opened().some((o) => o.url === `${other.url}/clicked`), { what: 'the link in the browser' });
  assert.deepEqual(await s.exec('return [window.__mark, location.href];'), [1, own], 'still the same page');
  assert.deepEqual(other.seen.requests, [], 'nothing was asked of the other site');

  const main = await mainWindow(env);
  assert.match(await run('xprop', ['-id', main, '_GTK_THEME_VARIANT'], { env: env.env }).then((r) => r.stdout), /= "dark"/);
  // Development mode keeps the context menu (and with it the inspector).
  assert.ok((await rightClick(env, main)).length > 0, 'a context menu in development mode');
});

test('outside development mode: no context menu, and the reload and history keys are ignored', async (t) => {
  const { env, s } = await desktop(t, { name: 'e2e/window-guard-user', signedIn: true, env: { TAVRO_DEV_MODE: null } });
  await s.waitForView('setup');
  await s.exec(`window.__mark = 1; window.__keys = [];
    document.addEventListener('keydown', (e) => ['Control', 'Shift', 'Alt'].includes(e.key) || window.__keys.push(e.key));`);
  const main = await mainWindow(env);
  await xdotool(env, 'windowactivate', '--sync', main, 'key', '--delay', '100', 'F5', 'ctrl+r', 'ctrl+shift+r', 'alt+Left', 'alt+Right', 'a');
  await waitFor(async () => (await s.exec('return window.__keys.length;')) > 0, { what: 'the plain key' });
  assert.deepEqual(await s.exec('return [window.__mark, window.__keys];'), [1, ['a']]);
  assert.deepEqual(await rightClick(env, main), [], 'no context menu');
  assert.equal(await s.exec('return window.__mark;'), 1);
  assert.equal((await s.exec('return tavroAccountInfo();')).state, 'in', 'the bindings answer');
});
