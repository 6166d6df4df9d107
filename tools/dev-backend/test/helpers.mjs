// Shared test helpers: a backend on a free loopback port with its own data folder, and small
// clients for its HTTP and WebSocket sides.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

import { createDevBackend } from '../lib/app.mjs';

export const TOKEN = 'test-token-1';
export const SERVER = fileURLToPath(new URL('../server.mjs', import.meta.url));

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'dev-backend-test-'));
}

// Starts an in-process backend; t.after() stops it and removes its folder unless keepDir.
export async function startBackend(t, opts = {}) {
  const dataDir = opts.dataDir ?? tempDir();
  const backend = createDevBackend({ port: 0, tokens: [TOKEN], ...opts, dataDir });
  const url = await backend.listen();
  t.after(async () => {
    await backend.close();
    if (!opts.dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });
  return { url, backend, dataDir, api: client(url, TOKEN) };
}

// Starts server.mjs as a child process with --port 0 and gives its URL from the first line.
export async function startProcess(t, args) {
  const child = spawn(process.execPath, [SERVER, '--port', '0', '--quiet', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  let out = '';
  const url = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (http:\/\/127\.0\.0\.1:[0-9]+)\n/.exec(out);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error(`server exited with ${code}: ${stderr}`)));
  });
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    await once(child, 'exit');
  };
  t.after(stop);
  return { url, child, stop, api: client(url, TOKEN) };
}

// A JSON client: api(method, path, body?, { token, headers }) → { status, body, headers }.
export function client(url, token) {
  return async function api(method, p, body, opt = {}) {
    const headers = { ...(opt.headers ?? {}) };
    const tk = opt.token === undefined ? token : opt.token;
    if (tk !== null) headers.Authorization = `Bearer ${tk}`;
    let payload;
    if (body !== undefined) {
      payload = typeof body === 'string' ? body : JSON.stringify(body);
      headers['Content-Type'] ??= 'application/json';
    }
    const res = await fetch(url + p, { method, headers, body: payload, redirect: 'manual' });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {}
    return { status: res.status, body: json, text, headers: res.headers };
  };
}

// A project, a scenario in it and a session of that scenario.
export async function makeSession(api, { mode = 'qa', appUrl = null } = {}) {
  const project = (await api('POST', '/api/app/projects', { name: 'Shop', description: 'web shop' })).body;
  const scenario = (await api('POST', `/api/app/projects/${project.id}/scenarios`, { name: 'Checkout', description: '' })).body;
  const res = await api('POST', '/api/app/sessions', {
    scenarioId: scenario.id,
    appUrl,
    captureKind: 'display',
    captureLabel: 'Display 1',
    mode,
  });
  return { project, scenario, session: res.body, status: res.status };
}

// Opens a session socket with the bearer token (or the given headers).
export async function openSocket(wsUrl, token = TOKEN) {
  const ws = new WebSocket(wsUrl, { headers: token ? { Authorization: `Bearer ${token}` } : {} });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('unexpected-response', (_req, res) => reject(Object.assign(new Error(`HTTP ${res.statusCode}`), { status: res.statusCode })));
    ws.once('error', reject);
  });
  return ws;
}

// Polls fn until it gives a truthy value (events are stored by the server's own loop).
export async function until(fn, what = 'condition') {
  for (let i = 0; i < 3000; i++) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error(`gave up waiting for ${what}`);
}

export async function inspect(url, id) {
  const res = await fetch(`${url}/dev/sessions/${id}`);
  return { status: res.status, body: await res.json() };
}
