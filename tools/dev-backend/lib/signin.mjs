// The sign-in page: one button that signs the development user in and sends the browser back
// to the desktop program's loopback call-back with a one-time code.

import { html, raw, BASE_STYLE } from './html.mjs';

// The call-back must be plain http on a loopback host: the code never leaves the machine.
export function checkCallback(cb) {
  if (typeof cb !== 'string' || cb === '') return null;
  let u;
  try {
    u = new URL(cb);
  } catch {
    return null;
  }
  if (u.protocol !== 'http:') return null;
  if (!['localhost', '127.0.0.1', '[::1]'].includes(u.hostname)) return null;
  if (u.username || u.password) return null;
  return u;
}

// Where the browser goes with the code: the call-back address with "code" in its query, on
// the path /callback when the address has none (the desktop program takes a code only there).
export function callbackLocation(cbURL, code) {
  const u = new URL(cbURL.href);
  if (u.pathname === '/' || u.pathname === '') u.pathname = '/callback';
  u.searchParams.set('code', code);
  return u.href;
}

const STYLE = `
body { min-height: 100vh; display: grid; place-items: center; }
.card { width: 380px; max-width: calc(100vw - 32px); text-align: center; }
h1 { font-size: 22px; margin: 12px 0 6px; }
p { margin: 0 0 18px; }
button { width: 100%; padding: 10px 14px; border-radius: 10px; border: 0; background: #C66B47; color: #FBF8F1; font-weight: 600; }
.who { margin-bottom: 18px; }
.error h1 { color: #E5534B; }
`;

function page(title, body) {
  return html`<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>${title}</title><style>${raw(BASE_STYLE)}${raw(STYLE)}</style></head>
<body>${body}</body></html>`.toString();
}

export function signInPage(cb, user) {
  return page(
    'Sign in — Tavro (development)',
    html`<form class="card" method="post" action="/auth/app">
<svg width="40" height="40" viewBox="0 0 40 40" aria-hidden="true"><g fill="none" stroke="#E9DFC9" stroke-width="3" stroke-linecap="round"><path d="M4 13V4h9M27 4h9v9M36 27v9h-9M13 36H4v-9"/></g><circle cx="20" cy="20" r="6" fill="#C66B47"/></svg>
<h1>Sign in to Tavro</h1>
<p class="muted">Development backend on this machine.</p>
<div class="who">${user.name} <span class="muted">${user.email}</span></div>
<input type="hidden" name="cb" value="${cb}">
<button type="submit" id="continue">Continue as ${user.name}</button>
</form>`,
  );
}

export function badCallbackPage() {
  return page(
    'Sign-in failed — Tavro (development)',
    html`<div class="card error"><h1>Cannot sign in</h1><p class="muted">The sign-in link has no valid call-back address. Start the sign-in again from the Tavro app.</p></div>`,
  );
}
