// A small client of the W3C WebDriver HTTP API, enough to drive the program's window through
// WebKitWebDriver: sessions, elements, clicks, typing, scripts and screenshots. Every call has
// a deadline; waits poll with deadlines too.

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    const what = value && typeof value === 'object' ? `${value.error}: ${value.message}` : String(value);
    super(`webdriver ${method} ${path}: ${status} ${what}`);
    this.status = status;
    this.error = value?.error;
  }
}

// Polls fn until it returns a truthy value (which it returns) or the deadline passes. Errors
// thrown by fn count as "not yet"; the last one is reported on timeout.
export async function waitFor(fn, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      last = undefined;
    } catch (e) {
      last = e;
    }
    if (Date.now() >= deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${last ? `: ${last.message}` : ''}`);
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

async function request(base, method, path, body, timeout = 30000) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeout);
  let res;
  try {
    res = await fetch(base + path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: ctl.signal,
    });
  } catch (e) {
    throw new Error(`webdriver ${method} ${path}: ${ctl.signal.aborted ? `no answer in ${timeout} ms` : e.message}`);
  } finally {
    clearTimeout(timer);
  }
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    throw new Error(`webdriver ${method} ${path}: ${res.status} not JSON: ${text.slice(0, 200)}`);
  }
  if (!res.ok) throw new WebDriverError(method, path, res.status, json?.value);
  return json.value;
}

// The driver's readiness (GET /status), polled until it answers.
export async function waitForDriver(base, timeout = 10000) {
  await waitFor(async () => (await request(base, 'GET', '/status', undefined, 2000))?.ready !== undefined, {
    timeout,
    what: `WebDriver at ${base}`,
  });
}

export class Element {
  constructor(session, id, selector) {
    this.session = session;
    this.id = id;
    this.selector = selector;
  }
  cmd(method, sub, body) {
    return this.session.cmd(method, `/element/${this.id}${sub}`, body);
  }
  click() {
    return this.cmd('POST', '/click', {});
  }
  clear() {
    return this.cmd('POST', '/clear', {});
  }
  // Types text (WebDriver key codes allowed) into the element.
  type(text) {
    return this.cmd('POST', '/value', { text });
  }
  text() {
    return this.cmd('GET', '/text');
  }
  property(name) {
    return this.cmd('GET', `/property/${encodeURIComponent(name)}`);
  }
  displayed() {
    return this.cmd('GET', '/displayed');
  }
  enabled() {
    return this.cmd('GET', '/enabled');
  }
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  // Starts a session; browserOptions is WebKitGTK's {binary, args}: the driver starts that
  // program itself and attaches to it.
  static async create(base, browserOptions, timeout = 60000) {
    timeout ??= 60000;
    const value = await request(
      base,
      'POST',
      '/session',
      { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': browserOptions } } },
      timeout,
    );
    return new Session(base, value.sessionId, value.capabilities);
  }

  cmd(method, sub, body, timeout) {
    return request(this.base, method, `/session/${this.id}${sub}`, body, timeout);
  }

  async delete() {
    await this.cmd('DELETE', '', undefined, 10000);
  }

  async find(selector) {
    const v = await this.cmd('POST', '/element', { using: 'css selector', value: selector });
    return new Element(this, v[ELEMENT], selector);
  }

  // JavaScript in the page; args are plain JSON values.
  exec(script, ...args) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  // Asynchronous JavaScript: the script calls its last argument with the result.
  execAsync(script, ...args) {
    return this.cmd('POST', '/execute/async', { script, args });
  }

  // A PNG of the web view (bytes).
  async screenshot() {
    return Buffer.from(await this.cmd('GET', '/screenshot'), 'base64');
  }

  // Waits until the element is displayed and returns it.
  async visible(selector, timeout = 15000) {
    return waitFor(
      async () => {
        const el = await this.find(selector);
        return (await el.displayed()) ? el : null;
      },
      { timeout, what: `${selector} to be visible` },
    );
  }

  // The name of the view the page shows (its section id less "view-"), or "".
  view() {
    return this.exec(
      `const v = Array.from(document.querySelectorAll('section.view')).find((s) => !s.classList.contains('hidden'));
       return v ? v.id.replace(/^view-/, '') : '';`,
    );
  }

  async waitForView(name, timeout = 15000) {
    let seen = '';
    try {
      await waitFor(async () => (seen = await this.view()) === name, { timeout, what: `view ${name}` });
    } catch (e) {
      throw new Error(`${e.message} (the page shows "${seen}")`);
    }
  }

  // Clicks once the element is displayed and enabled.
  async click(selector, timeout = 15000) {
    const el = await waitFor(
      async () => {
        const e = await this.find(selector);
        return (await e.displayed()) && (await e.enabled()) ? e : null;
      },
      { timeout, what: `${selector} to be clickable` },
    );
    // The setup form scrolls beneath its sticky foot (Cancel, Start); the driver's own
    // scrolling may leave the element under the foot, so bring it to the middle first, as a
    // user scrolls to what they click.
    await this.exec(
      `const e = document.querySelector(arguments[0]);
       if (!e) return;
       const r = e.getBoundingClientRect();
       const foot = e.closest('.form-foot') ? null : document.querySelector('section.view:not(.hidden) .form-foot');
       const bottom = foot ? foot.getBoundingClientRect().top : window.innerHeight;
       if (r.top < 0 || r.bottom > bottom) e.scrollIntoView({ block: 'center' });`,
      selector,
    );
    await el.click();
    return el;
  }

  async type(selector, text) {
    const el = await this.visible(selector);
    await el.clear();
    await el.type(text);
    return el;
  }

  // Picks the option whose value is value in a <select> by clicking it.
  async select(selector, value) {
    const sel = await this.visible(selector);
    await sel.click();
    const opt = await this.find(`${selector} option[value="${value.replace(/["\\]/g, '\\$&')}"]`);
    await opt.click();
    const got = await sel.property('value');
    if (got !== value) throw new Error(`${selector}: picked ${value}, the select shows ${got}`);
  }
}
