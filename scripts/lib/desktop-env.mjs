// An isolated desktop for running the real program unattended: a private X server (Xvfb on
// a free display) with openbox, or a desktop the caller runs the test inside (the headless
// GNOME of tests/wayland/gnome_env.sh), an optional private PulseAudio whose default source is the
// monitor of a null sink, a private D-Bus session with an unlocked gnome-keyring, the
// development backend on a free loopback port, and WebKitWebDriver, which starts the program
// with automation allowed and hands back a WebDriver session on its window.
//
// Everything lives under one temporary folder (HOME, XDG folders, LOCALAPPDATA, TMPDIR), and
// every process started here is stopped by stop(), by its id. Nothing listens beyond
// 127.0.0.1. xdg-open's handler for http is signin-browser.mjs, which follows the backend's
// sign-in page and records every URL the program opens.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { Session, waitFor, waitForDriver } from './webdriver.mjs';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const BACKEND = path.join(REPO, 'tools/dev-backend/server.mjs');
const BROWSER_HANDLER = path.join(REPO, 'scripts/lib/signin-browser');
export const CHROMIUM_WRAPPER = path.join(REPO, 'tests/diag/chromium-wrapper.sh');

const run = promisify(execFile);

// Variables of the caller's desktop that must not leak into the isolated one.
const DROP = [
  'DISPLAY', 'WAYLAND_DISPLAY', 'XAUTHORITY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_CURRENT_DESKTOP', 'XDG_SESSION_DESKTOP',
  'DESKTOP_SESSION', 'XDG_SESSION_TYPE', 'GNOME_DESKTOP_SESSION_ID', 'KDE_FULL_SESSION', 'PULSE_SERVER',
  'PULSE_COOKIE', 'BROWSER', 'XDG_DATA_DIRS', 'XDG_CONFIG_DIRS', 'TAVRO_DEV_MODE', 'TAVRO_BACKEND_URL',
  'TAVRO_HELPER_PATH', 'TAVRO_BROWSER_PATH', 'TAVRO_SCENARIO_ID', 'LOCALAPPDATA', 'PAVU_AUTOMATION',
  'WEBKIT_INSPECTOR_SERVER', 'SESSION_MANAGER', 'XDG_STATE_HOME',
];

// What the program needs of a desktop the caller started and runs the test inside.
const INHERITED = [
  'DISPLAY', 'XAUTHORITY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR', 'XDG_CURRENT_DESKTOP',
  'XDG_SESSION_DESKTOP', 'XDG_SESSION_TYPE', 'KDE_FULL_SESSION', 'KDE_SESSION_VERSION',
];

export async function freePort() {
  const srv = net.createServer();
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// Reads lines from a stream until one matches re; resolves with the match.
function lineMatching(stream, re, child, what, timeout = 15000) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => finish(new Error(`${what}: nothing after ${timeout} ms`)), timeout);
    const onData = (d) => {
      buf += d;
      const m = re.exec(buf);
      if (m) finish(null, m);
    };
    const onExit = (code, sig) => finish(new Error(`${what} exited (${code ?? sig}) before it was ready`));
    function finish(err, m) {
      clearTimeout(timer);
      stream.off('data', onData);
      child.off('exit', onExit);
      if (err) reject(err);
      else resolve(m);
    }
    stream.on('data', onData);
    child.on('exit', onExit);
  });
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Children of pid (from /proc), as [{pid, comm}].
export function childrenOf(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const ppid = Number(stat.slice(close + 2).split(' ')[1]);
      if (ppid === pid) out.push({ pid: Number(name), comm });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

export class DesktopEnv {
  // opts: { root (folder; a fresh one when absent), screen '1280x800', pulse, keyring, tray, log,
  // inherit }
  // tray: an XEmbed system tray (trayer) in the top right corner, as most desktops have; false
  // for a desktop with none (a stock GNOME).
  // inherit: the caller's own desktop (its display, session bus and runtime folder, see
  // INHERITED) instead of Xvfb and openbox; screenshots by the command in $TAVRO_SCREENSHOT.
  // No tray is added to it, and the keyring runs on its bus.
  constructor(opts = {}) {
    this.opts = { screen: '1280x800', pulse: false, keyring: true, tray: true, ...opts };
    this.root = opts.root ?? fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-desk-'));
    this.ownRoot = !opts.root;
    this.procs = []; // { name, child, group }
    this.log = opts.log ?? (() => {});
  }

  static async start(opts) {
    const env = new DesktopEnv(opts);
    try {
      await env.#start();
    } catch (e) {
      await env.stop();
      throw e;
    }
    return env;
  }

  p(...parts) {
    return path.join(this.root, ...parts);
  }

  #spawn(name, cmd, args, { env = this.env, stdio, group = true } = {}) {
    const out = fs.openSync(this.p('logs', `${name}.log`), 'a');
    const child = spawn(cmd, args, {
      env,
      stdio: stdio ?? ['ignore', out, out],
      detached: group, // its own process group, so stop() ends whatever it started too
    });
    fs.closeSync(out);
    child.on('error', () => {});
    this.procs.push({ name, child, group });
    return child;
  }

  async #start() {
    for (const d of ['home', 'config', 'data', 'cache', 'runtime', 'localappdata', 'tmp', 'logs', 'backend']) {
      fs.mkdirSync(this.p(d), { recursive: true });
    }
    fs.chmodSync(this.p('runtime'), 0o700);
    const base = { ...process.env };
    for (const k of DROP) delete base[k];
    const inherited = {};
    if (this.opts.inherit) {
      for (const k of INHERITED) if (process.env[k]) inherited[k] = process.env[k];
      for (const k of ['DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR']) {
        if (!inherited[k]) throw new Error(`the caller's desktop has no ${k}`);
      }
      if (!process.env.TAVRO_SCREENSHOT) throw new Error("the caller's desktop has no screenshot command (TAVRO_SCREENSHOT)");
    }
    this.env = {
      ...base,
      HOME: this.p('home'),
      XDG_CONFIG_HOME: this.p('config'),
      XDG_DATA_HOME: this.p('data'),
      XDG_CACHE_HOME: this.p('cache'),
      XDG_RUNTIME_DIR: this.p('runtime'),
      LOCALAPPDATA: this.p('localappdata'),
      TMPDIR: this.p('tmp'),
      GDK_BACKEND: 'x11',
      NO_AT_BRIDGE: '1',
      // Xvfb has no GPU: with accelerated compositing WebKit paints nothing.
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      BROWSER: BROWSER_HANDLER,
      // Scripts of the desktop (the browser handler) run on the node the caller runs on.
      PATH: `${path.dirname(process.execPath)}:${base.PATH ?? '/usr/bin:/bin'}`,
      TAVRO_RUN_OPENED_LOG: this.p('opened.jsonl'),
      ...inherited,
    };
    // On a Wayland desktop the program picks the window's backend itself, as a user's would.
    if (this.opts.inherit && this.env.WAYLAND_DISPLAY) delete this.env.GDK_BACKEND;
    this.#installBrowserHandler();
    if (this.opts.inherit) {
      this.display = this.env.DISPLAY;
      if (this.opts.keyring) await this.#startKeyring(this.env.DBUS_SESSION_BUS_ADDRESS);
      if (this.opts.pulse) await this.#startPulse();
      return;
    }

    // X server: -displayfd reports the free display it took once it accepts clients.
    const xvfb = this.#spawn('xvfb', 'Xvfb', ['-displayfd', '3', '-screen', '0', `${this.opts.screen}x24`, '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    const m = await lineMatching(xvfb.stdio[3], /^(\d+)\n/, xvfb, 'Xvfb');
    this.display = `:${m[1]}`;
    this.env.DISPLAY = this.display;
    this.log(`Xvfb on ${this.display}`);

    this.#spawn('openbox', 'openbox', ['--sm-disable']);
    await waitFor(async () => (await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: this.env })).stdout.includes('window id'), {
      timeout: 10000,
      what: 'openbox',
    });
    // A plain coloured desktop, so that a recording of it is visibly not blank.
    await run('xsetroot', ['-solid', '#2f4a5c'], { env: this.env });
    if (this.opts.tray) {
      // No strut: the work area, and so where the program's windows go, stays the whole screen.
      this.#spawn('trayer', 'trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '24',
        '--SetDockType', 'true', '--SetPartialStrut', 'false', '--expand', 'true']);
      await waitFor(async () => (await run('xdotool', ['search', '--class', 'trayer'], { env: this.env }).catch(() => ({ stdout: '' }))).stdout.trim() !== '', {
        timeout: 10000,
        what: 'trayer',
      });
    }

    if (this.opts.keyring) await this.#startKeyring();
    if (this.opts.pulse) await this.#startPulse();
  }

  // xdg-open without a desktop environment asks xdg-mime for the http handler first, then
  // $BROWSER: both name signin-browser.
  #installBrowserHandler() {
    const apps = this.p('data', 'applications');
    fs.mkdirSync(apps, { recursive: true });
    fs.writeFileSync(
      path.join(apps, 'tavro-run-browser.desktop'),
      `[Desktop Entry]\nType=Application\nName=Run browser\nExec=${BROWSER_HANDLER} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\nNoDisplay=true\n`,
    );
    fs.writeFileSync(
      this.p('config', 'mimeapps.list'),
      '[Default Applications]\nx-scheme-handler/http=tavro-run-browser.desktop\nx-scheme-handler/https=tavro-run-browser.desktop\ntext/html=tavro-run-browser.desktop\n',
    );
  }

  // gnome-keyring, unlocked, on the given session bus or on a private one.
  async #startKeyring(busAddress) {
    if (busAddress) {
      this.env.DBUS_SESSION_BUS_ADDRESS = busAddress;
    } else {
      const bus = this.#spawn('dbus', 'dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
        stdio: ['ignore', 'pipe', 'ignore'],
      });
      const m = await lineMatching(bus.stdout, /^(unix:[^\n]+)\n/, bus, 'dbus-daemon');
      this.env.DBUS_SESSION_BUS_ADDRESS = m[1];
    }
    const keyring = this.#spawn('keyring', 'gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    keyring.stdin.end('pw');
    await waitFor(
      async () =>
        (
          await run(
            'dbus-send',
            ['--session', '--dest=org.freedesktop.DBus', '--print-reply', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'],
            { env: this.env },
          )
        ).stdout.includes('boolean true'),
      { timeout: 10000, what: 'gnome-keyring on the private bus' },
    );
  }

  async #startPulse() {
    const dir = this.p('pulse');
    fs.mkdirSync(dir, { recursive: true });
    const sock = path.join(dir, 'pulse.sock');
    this.#spawn(
      'pulseaudio',
      'pulseaudio',
      ['--daemonize=no', '--exit-idle-time=-1', '-n', '--use-pid-file=no', '--disallow-exit',
        `--load=module-native-protocol-unix socket=${sock} auth-anonymous=1`,
        '--load=module-null-sink sink_name=rec rate=48000 channels=1'],
      { env: { ...this.env, HOME: dir, XDG_RUNTIME_DIR: dir, PULSE_RUNTIME_PATH: dir } },
    );
    this.env.PULSE_SERVER = `unix:${sock}`;
    this.env.PULSE_COOKIE = path.join(dir, 'cookie');
    await waitFor(async () => (await run('pactl', ['info'], { env: this.env }), true), { timeout: 10000, what: 'PulseAudio' });
    await run('pactl', ['set-default-source', 'rec.monitor'], { env: this.env });
  }

  // Plays a tone into the null sink until stop() (the "narration" the microphone hears).
  async playTone(seconds = 60) {
    const wav = this.p('tone.wav');
    if (!fs.existsSync(wav)) {
      await run('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`, '-ac', '1', '-ar', '48000', wav]);
    }
    this.#spawn('paplay', 'paplay', ['-d', 'rec', wav]);
  }

  // The development backend on a free port. opts: { token, autoApprove, fail: ['op=status'],
  // data (its folder; one in the environment's folder by default), port }.
  async startBackend(opts = {}) {
    this.backendData = opts.data ?? this.p('backend');
    const args = [BACKEND, '--port', String(opts.port ?? 0), '--data', this.backendData];
    if (opts.token) args.push('--token', opts.token);
    if (opts.autoApprove) args.push('--auto-approve');
    for (const f of opts.fail ?? []) args.push('--fail', f);
    const err = fs.openSync(this.p('logs', 'backend.log'), 'a');
    const child = this.#spawn('backend', process.execPath, args, { stdio: ['ignore', 'pipe', err] });
    fs.closeSync(err);
    const m = await lineMatching(child.stdout, /listening on (http:\/\/127\.0\.0\.1:(\d+))\n/, child, 'dev backend');
    this.backendURL = m[1];
    this.backendChild = child;
    return this.backendURL;
  }

  async stopBackend() {
    const c = this.backendChild;
    if (!c || c.exitCode !== null || c.signalCode !== null) return;
    c.kill('SIGTERM');
    await once(c, 'exit');
  }

  // The backend's API with a bearer token: api('GET', '/api/app/me').
  async api(method, p, body, token = this.token) {
    const res = await fetch(this.backendURL + p, {
      method,
      headers: { ...(token ? { Authorization: `Bearer ${token}` } : {}), ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(10000),
    });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {}
    return { status: res.status, body: json };
  }

  // The inspection API (loopback, no token): dev('/dev/sessions').
  async dev(p) {
    return (await this.api('GET', p, undefined, null)).body;
  }

  // Starts the program through WebKitWebDriver and returns the WebDriver session.
  // opts: { program, helper, backendURL, env: {extra variables; null removes one},
  // attachTimeout (ms) }.
  async launch(opts) {
    const log = this.p('logs', 'program.log');
    for (let round = 1; ; round++) {
      const from = fs.existsSync(log) ? fs.statSync(log).size : 0;
      const driver = await this.#startDriver(log);
      const vars = {
        PAVU_AUTOMATION: '1',
        TAVRO_DEV_MODE: '1',
        TAVRO_BACKEND_URL: opts.backendURL ?? this.backendURL,
        TAVRO_HELPER_PATH: opts.helper,
        TAVRO_BROWSER_PATH: CHROMIUM_WRAPPER,
        ...(opts.env ?? {}),
      };
      // The driver starts the "browser" binary with its own environment; env(1) adds ours.
      const args = [...Object.entries(vars).filter(([, v]) => v != null).map(([k, v]) => `${k}=${v}`), opts.program];
      // The driver picks the program's inspector port before the program binds it; on a busy
      // machine another process can take it first, and the session would never come. That
      // start is given up and made again.
      let portTaken = false;
      const watch = (async () => {
        for (;;) {
          await new Promise((r) => setTimeout(r, 200));
          if (this.session || driver.exitCode !== null || driver.signalCode !== null) return;
          const fd = fs.openSync(log, 'r');
          const size = fs.fstatSync(fd).size;
          const buf = Buffer.alloc(Math.max(0, size - from));
          fs.readSync(fd, buf, 0, buf.length, from);
          fs.closeSync(fd);
          if (/Failed to start remote inspector server/.test(buf.toString())) {
            portTaken = true;
            throw new Error('the program could not open its inspector server');
          }
        }
      })();
      try {
        this.session = await Promise.race([
          Session.create(this.driverURL, { binary: '/usr/bin/env', args }, opts.attachTimeout),
          watch.then(() => new Promise(() => {})),
        ]);
        return this.session;
      } catch (e) {
        if (!portTaken || round >= 3) throw e;
        try {
          process.kill(-driver.pid, 'SIGKILL');
        } catch {}
        await once(driver, 'exit').catch(() => {});
      } finally {
        const prog = childrenOf(driver.pid).find((c) => c.comm.startsWith('tavro-desktop'));
        this.programPid = prog?.pid;
      }
    }
  }

  // WebKitWebDriver on a free port. The port is free when picked; should another process
  // take it first, the driver exits and another port is tried.
  async #startDriver(log) {
    for (let attempt = 1; ; attempt++) {
      const port = await freePort();
      const out = fs.openSync(log, 'a');
      const driver = this.#spawn('webdriver', 'WebKitWebDriver', [`--port=${port}`, '--host=local'], { stdio: ['ignore', out, out] });
      fs.closeSync(out);
      this.driverURL = `http://127.0.0.1:${port}`;
      try {
        await waitForDriver(this.driverURL);
        await new Promise((r) => setTimeout(r, 100));
        if (driver.exitCode === null && driver.signalCode === null) {
          this.driverChild = driver;
          return driver;
        }
      } catch (e) {
        if (attempt >= 3) throw e;
      }
      if (attempt >= 3) throw new Error('WebKitWebDriver did not start');
      driver.kill('SIGKILL');
    }
  }

  // A new WebDriver session on the running program, for when WebKit has ended the first one
  // (it does when the page's web process dies): a second WebKitWebDriver attaches to the
  // inspector server the first one had the program open.
  async reattach(timeout = 20000) {
    const target = fs
      .readFileSync(`/proc/${this.programPid}/environ`, 'utf8')
      .split('\0')
      .find((v) => v.startsWith('WEBKIT_INSPECTOR_SERVER='))
      ?.slice('WEBKIT_INSPECTOR_SERVER='.length);
    if (!target) throw new Error('the program has no inspector server to attach to');
    const port = await freePort();
    this.#spawn('webdriver-attach', 'WebKitWebDriver', [`--port=${port}`, '--host=local', `--target=${target}`]);
    const url = `http://127.0.0.1:${port}`;
    await waitForDriver(url);
    this.session = await Session.create(url, {}, timeout);
    return this.session;
  }

  // The program's own log file.
  programLog() {
    try {
      return fs.readFileSync(this.p('localappdata', 'Tavro', 'Logs', 'tavro-desktop.log'), 'utf8');
    } catch {
      return '';
    }
  }

  // The URLs the program opened with the desktop's handler, as recorded by signin-browser.
  opened() {
    try {
      return fs
        .readFileSync(this.p('opened.jsonl'), 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l));
    } catch {
      return [];
    }
  }

  // The ids of the visible windows that xdotool's search finds with args (['--name', '^Tavro$'],
  // ['--pid', pid]), without tray icons: an icon embedded in the XEmbed tray is a window of
  // the program's too, with the program's name.
  async visibleWindows(...args) {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', ...args], { env: this.env, timeout: 15000 }).catch(() => ({ stdout: '' }));
    const ids = [];
    for (const id of stdout.trim().split('\n').filter(Boolean)) {
      const { stdout: p } = await run('xprop', ['-id', id, '_XEMBED_INFO'], { env: this.env }).catch(() => ({ stdout: '' }));
      if (!/_XEMBED_INFO\(/.test(p)) ids.push(id);
    }
    return ids;
  }

  // A PNG of the whole screen (the window as the window manager shows it).
  async screen(file) {
    if (this.opts.inherit) await run(process.env.TAVRO_SCREENSHOT, [file], { env: this.env, timeout: 60000 });
    else await run('import', ['-window', 'root', file], { env: this.env, timeout: 15000 });
  }

  // Ends the WebDriver session, then every process started here (newest first), then the folder.
  async stop({ keep = false } = {}) {
    if (this.session) {
      await this.session.delete().catch(() => {});
      this.session = null;
    }
    if (this.programPid && alive(this.programPid)) {
      try {
        process.kill(this.programPid, 'SIGTERM');
      } catch {}
    }
    for (const { child, group } of [...this.procs].reverse()) {
      if (child.exitCode !== null || child.signalCode !== null || !child.pid) continue;
      const exited = once(child, 'exit');
      const kill = (sig) => {
        try {
          if (group) process.kill(-child.pid, sig);
          else child.kill(sig);
        } catch {}
      };
      kill('SIGTERM');
      const t = setTimeout(() => kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(t);
      if (group) kill('SIGKILL'); // whatever it left behind in its group
    }
    this.procs = [];
    // The program (started by the driver) may still be writing its log or a record while it
    // ends: wait for it, and let the removal retry a folder that filled up meanwhile.
    for (let i = 0; i < 30 && this.programPid && alive(this.programPid); i++) await new Promise((r) => setTimeout(r, 100));
    if (this.ownRoot && !keep) fs.rmSync(this.root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
}
