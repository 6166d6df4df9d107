// The review page of one session: the video, and one timeline of everything that happened
// during the recording (pauses, markers, screenshots, console messages, network requests).
//
// The time axis is the video's: recorded seconds, which stand still while the recording is
// paused. Each event is placed by what the session itself says, never by when the upload
// finished:
//   - markers and screenshots carry recorded seconds: used as they are;
//   - pause and resume carry no time: they happened when they arrived (they are sent at
//     once), and the wall-clock stretches between them are the pauses;
//   - the recording's wall-clock start: an event that carries recorded seconds t and arrived
//     at a cannot have been made before start + t + the pauses until a, so start is at most
//     a - t - paused(a) for every marker, screenshot and the finished event; the tightest of
//     these, and never before the session was created (or, without any, the creation time);
//   - console messages carry the browser machine's wall clock (or 0): turned into the
//     backend's clock by the smallest delay with which console messages arrived (which also
//     takes out a difference between the two machines' clocks), then placed as wall times;
//   - network requests carry the browser's monotonic clock: anchored the same way, by the
//     smallest delay between a request's end (start + duration) and its arrival.
// Wall times become recorded seconds by taking off the start and the pauses before them.

import { html, raw, BASE_STYLE } from './html.mjs';

const LANES = [
  ['pause', 'Pauses'],
  ['marker', 'Markers'],
  ['screenshot', 'Screenshots'],
  ['console', 'Console'],
  ['network', 'Network'],
];

const CONSOLE_LEVELS = new Set(['log', 'info', 'debug', 'warning', 'warn', 'error', 'verbose', 'trace', 'assert']);

function num(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

function wall(iso) {
  return Date.parse(iso) / 1000;
}

export function fmtTime(t) {
  if (t === null) return '–';
  const m = Math.floor(t / 60);
  const s = t - m * 60;
  return `${m}:${s.toFixed(1).padStart(4, '0')}`;
}

// Turns the stored events into timeline items sorted by time: { t, lane, kind, seq, ... }.
export function timeline(session, events) {
  const arrivedAt = (e) => wall(e.receivedAt);
  // Wall-clock pauses, from the paused and resumed events in their order of arrival; an open
  // pause lasts to the end.
  const stretches = [];
  for (const e of events) {
    if (e.data?.type === 'paused' && (stretches.length === 0 || stretches.at(-1)[1] !== Infinity)) {
      stretches.push([arrivedAt(e), Infinity]);
    } else if (e.data?.type === 'resumed' && stretches.length && stretches.at(-1)[1] === Infinity) {
      stretches.at(-1)[1] = arrivedAt(e);
    }
  }
  const pausedBefore = (w) => stretches.reduce((sum, [a, b]) => sum + Math.max(0, Math.min(w, b) - a), 0);

  const created = wall(session.createdAt);
  let start = Infinity;
  for (const e of events) {
    const d = e.data;
    const p = d?.payload && typeof d.payload === 'object' ? d.payload : {};
    const t = d?.type === 'finished' ? num(d.durationSeconds) : d?.type === 'marker' || d?.type === 'screenshot' ? num(p.timestamp) : null;
    if (t !== null) start = Math.min(start, arrivedAt(e) - t - pausedBefore(arrivedAt(e)));
  }
  if (!Number.isFinite(start) || !(start >= created)) start = Number.isFinite(created) ? created : 0;
  const recorded = (w) => Math.max(0, w - start - pausedBefore(w));

  // The browser's clocks against the backend's: the smallest arrival delay of each kind.
  let consoleShift = Infinity;
  let monoShift = Infinity;
  for (const e of events) {
    const p = e.data?.payload;
    if (!p || typeof p !== 'object') continue;
    if (e.data.type === 'console_log' && num(p.timestamp)) consoleShift = Math.min(consoleShift, arrivedAt(e) - p.timestamp);
    if (e.data.type === 'network_request' && num(p.timestamp) !== null) {
      monoShift = Math.min(monoShift, arrivedAt(e) - p.timestamp - (num(p.durationMs) ?? 0) / 1000);
    }
  }

  const items = [];
  for (const e of events) {
    const d = e.data;
    const arrived = recorded(arrivedAt(e));
    if (!d) {
      items.push({ t: arrived, lane: null, kind: 'invalid', seq: e.seq, text: e.text, reason: e.invalid });
      continue;
    }
    const p = d.payload && typeof d.payload === 'object' ? d.payload : {};
    switch (d.type) {
      case 'paused':
      case 'resumed':
        items.push({ t: arrived, wall: arrivedAt(e), lane: 'pause', kind: d.type, seq: e.seq });
        break;
      case 'marker':
        items.push({ t: num(p.timestamp) ?? arrived, lane: 'marker', kind: 'marker', seq: e.seq, note: p.note });
        break;
      case 'screenshot':
        items.push({ t: num(p.timestamp) ?? arrived, lane: 'screenshot', kind: 'screenshot', seq: e.seq, number: p.sequenceNumber });
        break;
      case 'console_log': {
        const ts = num(p.timestamp);
        items.push({
          t: ts ? recorded(ts + consoleShift) : arrived,
          lane: 'console',
          kind: 'console',
          seq: e.seq,
          level: String(p.level ?? ''),
          text: String(p.text ?? ''),
          url: p.url,
          lineNumber: p.lineNumber,
          source: p.source,
        });
        break;
      }
      case 'network_request': {
        const ts = num(p.timestamp);
        items.push({
          t: ts !== null ? recorded(ts + monoShift) : arrived,
          lane: 'network',
          kind: 'network',
          seq: e.seq,
          method: String(p.method ?? ''),
          url: String(p.url ?? ''),
          status: p.status,
          durationMs: num(p.durationMs),
          failed: p.failed === true,
          errorText: p.errorText,
          resourceType: p.resourceType,
        });
        break;
      }
      case 'finished':
        items.push({ t: num(d.durationSeconds) ?? arrived, lane: null, kind: 'finished', seq: e.seq });
        break;
      default:
        items.push({ t: arrived, lane: null, kind: String(d.type ?? 'unknown'), seq: e.seq });
    }
  }
  items.sort((a, b) => a.t - b.t || a.seq - b.seq);
  return items;
}

// The pauses from the paused/resumed items: [at, seconds] — where in the recording (recorded
// seconds stand still while paused) and how long the pause lasted on the wall clock (null for
// a pause that never ended).
export function pauses(items) {
  const out = [];
  let from = null;
  for (const it of items) {
    if (it.kind === 'paused' && from === null) from = it;
    if (it.kind === 'resumed' && from !== null) {
      out.push([from.t, it.wall - from.wall]);
      from = null;
    }
  }
  if (from !== null) out.push([from.t, null]);
  return out;
}

function levelClass(level) {
  const l = level.toLowerCase();
  return CONSOLE_LEVELS.has(l) ? `lv-${l === 'warn' ? 'warning' : l}` : 'lv-other';
}

function statusClass(it) {
  if (it.failed) return 'st-fail';
  const s = num(it.status);
  if (s === null) return 'st-none';
  return s >= 400 || s === 0 ? 'st-bad' : s >= 300 ? 'st-redirect' : 'st-ok';
}

function summary(it) {
  switch (it.kind) {
    case 'console':
      return `${it.level}: ${it.text}`;
    case 'network':
      return `${it.method} ${it.url} ${it.status ?? ''}`.trim();
    case 'screenshot':
      return `Screenshot ${it.number ?? ''}`.trim();
    default:
      return it.kind;
  }
}

function detail(it, sessionId) {
  switch (it.kind) {
    case 'console':
      return html`<span class="badge ${levelClass(it.level)}">${it.level}</span>
        <span class="msg">${it.text}</span>
        ${it.url ? html`<div class="src mono">${it.url}${it.lineNumber !== undefined ? html`:${it.lineNumber}` : ''}${it.source ? html` · ${it.source}` : ''}</div>` : it.source ? html`<div class="src mono">${it.source}</div>` : ''}`;
    case 'network':
      return html`<span class="method mono">${it.method}</span>
        <span class="status ${statusClass(it)} mono">${it.failed ? 'failed' : it.status ?? '—'}</span>
        <span class="dur mono">${it.durationMs !== null ? `${Math.round(it.durationMs)} ms` : '—'}</span>
        <span class="url mono">${it.url}</span>
        ${it.errorText ? html`<div class="src mono">${it.errorText}</div>` : ''}`;
    case 'screenshot':
      return html`<a href="/sessions/${sessionId}/screenshots/${it.seq}"><img class="shot" loading="lazy" alt="Screenshot ${it.number ?? ''}" src="/sessions/${sessionId}/screenshots/${it.seq}"></a>`;
    case 'marker':
      return html`<span class="badge marker">Marker</span>${it.note ? html` <span class="msg">${it.note}</span>` : ''}`;
    case 'paused':
      return html`<span class="badge pause">Paused</span>`;
    case 'resumed':
      return html`<span class="badge pause">Resumed</span>`;
    case 'finished':
      return html`<span class="badge">Finished</span>`;
    case 'invalid':
      return html`<span class="badge lv-error">Unreadable event</span> <span class="mono">${it.reason}</span> <span class="mono">${it.text}</span>`;
    default:
      return html`<span class="badge">${it.kind}</span>`;
  }
}

const STYLE = `
main { max-width: 1100px; margin: 0 auto; padding: 24px; }
header h1 { margin: 0 0 4px; font-size: 24px; }
.meta { display: flex; flex-wrap: wrap; gap: 4px 18px; margin: 8px 0 20px; }
video { width: 100%; max-height: 62vh; background: #000; border-radius: 12px; display: block; }
.novideo { padding: 48px; text-align: center; }
.timeline { margin: 20px 0; }
.lane { display: grid; grid-template-columns: 110px 1fr; align-items: center; height: 28px; }
.lane .name { color: #A99E90; font-size: 12px; }
.track { position: relative; height: 18px; background: #2C2620; border-radius: 9px; }
.tick { position: absolute; top: 1px; width: 8px; height: 16px; margin-left: -4px; border-radius: 4px; border: 0; padding: 0; background: #E9DFC9; }
.tick.marker { background: #C66B47; }
.tick.screenshot { background: #8FB3D9; }
.tick.network { background: #7FB685; }
.tick.lv-error, .tick.st-bad, .tick.st-fail { background: #E5534B; }
.tick.lv-warning { background: #E0B341; }
.span { position: absolute; top: 0; height: 18px; width: 10px; margin-left: -5px; background: rgba(224,179,65,.35); border: 1px solid #E0B341; border-radius: 9px; }
.playhead { position: absolute; top: -3px; width: 2px; height: 24px; background: #FBF8F1; pointer-events: none; }
table { width: 100%; border-collapse: collapse; }
td { border-top: 1px solid #3E3833; padding: 6px 8px; vertical-align: top; }
td.t { width: 70px; white-space: nowrap; }
td.t button { background: none; border: 0; color: #E3A483; padding: 0; }
tr.current td { background: #2C2620; }
.badge { display: inline-block; padding: 0 6px; border-radius: 6px; background: #3E3833; font-size: 12px; }
.badge.marker { background: #C66B47; color: #1B1814; }
.badge.pause { background: #E0B341; color: #1B1814; }
.lv-error { background: #E5534B; color: #1B1814; }
.lv-warning { background: #E0B341; color: #1B1814; }
.lv-info { background: #8FB3D9; color: #1B1814; }
.lv-debug, .lv-verbose { background: #5A524A; }
.msg { white-space: pre-wrap; word-break: break-word; }
.src { color: #A99E90; word-break: break-all; }
.url { word-break: break-all; }
.method { font-weight: 600; margin-right: 6px; }
.status { margin-right: 6px; }
.st-ok { color: #7FB685; } .st-redirect { color: #8FB3D9; } .st-bad, .st-fail { color: #E5534B; } .st-none { color: #A99E90; }
.dur { color: #A99E90; margin-right: 6px; }
img.shot { max-width: 320px; max-height: 200px; border-radius: 8px; border: 1px solid #3E3833; display: block; }
.filters { display: flex; gap: 12px; margin: 8px 0; }
`;

// Seeks the video when a time is clicked and highlights the rows as it plays. It reads only
// numbers from data-t attributes.
const SCRIPT = `
const video = document.querySelector('video');
const head = document.querySelectorAll('.playhead');
const rows = [...document.querySelectorAll('tr[data-t]')];
const end = Number(document.body.dataset.end) || 1;
document.addEventListener('click', (ev) => {
  const el = ev.target.closest('[data-t]');
  if (!el || !video || el.tagName === 'TR') return;
  video.currentTime = Number(el.dataset.t);
  ev.preventDefault();
});
if (video) video.addEventListener('timeupdate', () => {
  const t = video.currentTime;
  for (const h of head) h.style.left = Math.min(100, (t / end) * 100) + '%';
  let cur = null;
  for (const r of rows) if (Number(r.dataset.t) <= t) cur = r;
  for (const r of rows) r.classList.toggle('current', r === cur);
});
for (const box of document.querySelectorAll('input[data-lane]')) {
  box.addEventListener('change', () => {
    for (const r of document.querySelectorAll('tr[data-lane="' + box.dataset.lane + '"]')) r.hidden = !box.checked;
  });
}
`;

export function reviewPage({ session, events, project, scenario, hasVideo, nonce }) {
  const items = timeline(session, events);
  const duration = num(session.durationSeconds);
  const end = Math.max(duration ?? 0, ...items.map((i) => i.t), 1);
  const pct = (t) => ((t / end) * 100).toFixed(3);
  const ranges = pauses(items);

  const lanes = LANES.map(([lane, name]) => {
    const marks =
      lane === 'pause'
        ? ranges.map(
            ([a, b]) =>
              html`<button class="span" data-t="${a}" title="Paused at ${fmtTime(a)}${b !== null ? ` for ${b.toFixed(1)} s` : ''}" style="left:${pct(a)}%"></button>`,
          )
        : items
            .filter((i) => i.lane === lane)
            .map(
              (i) =>
                html`<button class="tick ${lane} ${i.kind === 'console' ? levelClass(i.level) : ''} ${i.kind === 'network' ? statusClass(i) : ''}" data-t="${i.t}" title="${fmtTime(i.t)} ${summary(i)}" style="left:${pct(i.t)}%"></button>`,
            );
    return html`<div class="lane" data-lane="${lane}"><div class="name">${name}</div><div class="track">${marks}<div class="playhead"></div></div></div>`;
  });

  const counts = Object.fromEntries(LANES.map(([lane]) => [lane, lane === 'pause' ? ranges.length : items.filter((i) => i.lane === lane).length]));
  const rows = items.map(
    (i) =>
      html`<tr data-t="${i.t}" data-lane="${i.lane ?? 'other'}"><td class="t"><button data-t="${i.t}" class="mono">${fmtTime(i.t)}</button></td><td>${detail(i, session.id)}</td></tr>`,
  );

  const title = [project?.name, scenario?.name].filter(Boolean).join(' / ') || 'Session';
  return html`<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Review — ${title} — Tavro</title>
<style>${raw(BASE_STYLE)}${raw(STYLE)}</style></head>
<body data-end="${end}"><main>
<header><h1>${title}</h1>
<div class="meta muted">
<span>Session <span class="mono">${session.id}</span></span>
<span>Mode ${session.mode}</span>
<span>Status ${session.status}</span>
<span>Duration ${duration !== null ? fmtTime(duration) : '–'}</span>
<span>${session.appUrl ? html`App <span class="mono">${session.appUrl}</span>` : 'No app URL'}</span>
<span>Video ${session.video ? (session.video.confirmedAt ? 'uploaded' : 'received, not confirmed') : 'not uploaded'}</span>
</div></header>
${hasVideo ? html`<video controls preload="metadata" src="/sessions/${session.id}/video"></video>` : html`<div class="card novideo muted">No video uploaded for this session.</div>`}
<section class="timeline" aria-label="Timeline">${lanes}</section>
<div class="filters muted">${LANES.map(([lane, name]) => html`<label><input type="checkbox" checked data-lane="${lane}"> ${name} (${counts[lane]})</label>`)}</div>
<table id="events"><tbody>${rows}</tbody></table>
</main>
<script nonce="${nonce}">${raw(SCRIPT)}</script>
</body></html>`.toString();
}

export function indexPage(sessions, projectsById, scenariosById) {
  const rows = sessions
    .slice()
    .reverse()
    .map((s) => {
      const sc = scenariosById.get(s.scenarioId);
      const pr = sc ? projectsById.get(sc.projectId) : null;
      return html`<tr><td class="mono">${s.createdAt}</td><td>${pr?.name ?? '?'} / ${sc?.name ?? '?'}</td><td>${s.status}</td><td>${s.video?.confirmedAt ? 'video' : ''}</td><td><a href="/sessions/${s.id}/review">review</a></td></tr>`;
    });
  return html`<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Tavro development backend</title>
<style>${raw(BASE_STYLE)}${raw(STYLE)}</style></head>
<body><main><h1>Tavro development backend</h1>
${rows.length ? html`<table><tbody>${rows}</tbody></table>` : html`<p class="muted">No sessions yet.</p>`}
</main></body></html>`.toString();
}
