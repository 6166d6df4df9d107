// Tavro page script: the page's half of the native bridge. The native side drives the page
// through the window.tavro* push hooks below; the page calls native bindings (global
// functions named tavro*, each returning a promise) that may be bound only after load.
'use strict';

// ---- Page state (reset only by a page load) ----
let _capsuleTimer = null;
let _capsuleRectLast = '';
let _browserAvailable = true;
let _pendingStart = null;
let _stopping = false;
let _permState = { screen: false, mic: false };
let _signedIn = false;
let _onboardingTimer = null;
let _countdownTimer = null;
let _retrying = false;      // a retry the user asked for is running; the done view shows it
let _reviewSession = '';    // the landed recording the done view offers to review
let _barPhase = 'recording'; // the bar's phase: starting, recording, paused, finishing
let _stoppedWhy = '';       // why the helper stopped the recording; '' while it records
let _shortcuts = {};        // control → its global shortcut ("Ctrl+Alt+P"); absent when off

// ---- Helpers ----
function $(id) { return document.getElementById(id); }

function hasBinding(name) { return typeof window[name] === 'function'; }

// Calls a binding. The native side binds only after the page has loaded, so a call made in
// the page's first moments waits for its binding (polling, up to BINDING_WAIT_MS) instead of
// failing; one still missing then rejects like a failed call.
const BINDING_WAIT_MS = 10000;

function call(name, ...args) {
  const invoke = () => {
    try {
      return Promise.resolve(window[name](...args));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  if (hasBinding(name)) return invoke();
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const poll = () => {
      if (hasBinding(name)) {
        invoke().then(resolve, reject);
      } else if (Date.now() - started >= BINDING_WAIT_MS) {
        reject(new Error(name + ' is not available'));
      } else {
        setTimeout(poll, 50);
      }
    };
    setTimeout(poll, 50);
  });
}

// The rejection text of a binding's promise.
function errText(e) {
  if (e === undefined || e === null) return '';
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (typeof e.message === 'string') return e.message;
  try { return JSON.stringify(e); } catch (_) { return String(e); }
}

function logFailure(what) {
  return (e) => console.warn('[tavro] ' + what + ' failed:', errText(e));
}

function setText(id, text) {
  const el = $(id);
  if (el) el.textContent = text;
}

function setHidden(el, hidden) {
  if (el) el.classList.toggle('hidden', hidden);
}

function showError(id, text) {
  const el = $(id);
  if (!el) return;
  el.textContent = text;
  el.classList.remove('hidden');
}

function hideError(id) {
  const el = $(id);
  if (!el) return;
  el.textContent = '';
  el.classList.add('hidden');
}

function value(id) {
  const el = $(id);
  return el && typeof el.value === 'string' ? el.value : '';
}

function trimmed(id) { return value(id).trim(); }

// Fills a picker, keeping the choice it had when the new list still has it. A choice the
// page brought back from before its window was released (data-want) counts as that choice.
// True when the kept choice is not the list's first entry.
function fillSelect(id, items) {
  const sel = $(id);
  if (!sel) return false;
  const keep = sel.dataset.want ?? sel.value;
  delete sel.dataset.want;
  sel.textContent = '';
  for (const it of Array.isArray(items) ? items : []) {
    if (!it) continue;
    sel.appendChild(makeOption(it.id, it.name));
  }
  if (!keep || !Array.from(sel.options).some((o) => o.value === keep)) return false;
  sel.value = keep;
  return sel.selectedIndex > 0;
}

function makeOption(id, name) {
  const opt = document.createElement('option');
  opt.value = id == null ? '' : String(id);
  opt.textContent = name ? String(name) : opt.value;
  return opt;
}

function insertFirst(id, rec) {
  const sel = $(id);
  if (!sel || !rec) return;
  const opt = makeOption(rec.id, rec.name);
  sel.insertBefore(opt, sel.firstChild);
  sel.value = opt.value;
}

// ---- Views and window modes ----
function showView(name) {
  for (const el of document.querySelectorAll('.view')) el.classList.add('hidden');
  const view = $('view-' + name);
  if (view) view.classList.remove('hidden');
  focusInto(view);
  if (name === 'onboarding') startOnboardingRefresh();
  else stopOnboardingRefresh();
  if (name === 'setup') {
    refreshStartAtLogin();
    refreshShowClicks();
    refreshSystemSound();
  }
}

// Keyboard use: focus that was in a view now hidden would fall back to the page itself, so
// it moves to the new view's first field, else its main button, else its first control.
const FOCUSABLE = 'input:not([type="hidden"]), select, textarea, button';
function focusInto(view) {
  if (!view || view.contains(document.activeElement)) return;
  const usable = Array.from(view.querySelectorAll(FOCUSABLE)).filter((el) => !el.disabled && el.offsetParent !== null);
  const target = usable.find((el) => el.matches('input[type="text"], input[type="password"], select')) ??
    usable.find((el) => el.classList.contains('btn') && !el.classList.contains('btn-ghost')) ?? usable[0];
  if (target) target.focus({ preventScroll: true });
}

// The shown view's Cancel for Escape: the views that offer one.
function cancelShownView() {
  const shown = (id) => { const v = $('view-' + id); return v && !v.classList.contains('hidden'); };
  if (shown('setup') || shown('wizard-intro')) {
    doCancelSetup();
  } else if (shown('record-warning')) {
    doWarningCancel();
  } else if (shown('onboarding')) {
    const cancel = $('btn-account-cancel');
    if (cancel && !cancel.classList.contains('hidden')) cancel.click();
  } else {
    return false;
  }
  return true;
}

// Enter in a text field does what the button beside it does, when that button is enabled.
const ENTER_ACTS = {
  'token': () => doSignIn(),
  'new-scenario-name': () => { if (!$('btn-add-scenario').disabled) doCreateScenario(); },
  'wiz-project-name': () => { if (!$('btn-wiz-project').disabled) doWizardCreateProject(); },
  'wiz-project-desc': () => { if (!$('btn-wiz-project').disabled) doWizardCreateProject(); },
  'wiz-scenario-name': () => { if (!$('btn-wiz-scenario').disabled) doWizardFinish(); },
};

document.addEventListener('keydown', (ev) => {
  if (ev.defaultPrevented || ev.isComposing || ev.altKey || ev.ctrlKey || ev.metaKey) return;
  if (ev.key === 'Escape') {
    if (cancelShownView()) ev.preventDefault();
  } else if (ev.key === 'Enter' && ev.target && ENTER_ACTS[ev.target.id]) {
    ev.preventDefault();
    ENTER_ACTS[ev.target.id]();
  }
});

function setWindowMode(mode) {
  document.body.className = 'mode-' + mode;
  if (mode === 'capsule') startCapsuleReports();
  else stopCapsuleReports();
}

window.tavroShow = function (name) { showView(String(name)); };

window.tavroWindowMode = function (mode) { setWindowMode(String(mode)); };

window.tavroTick = function (text) { setText('elapsed', String(text)); };

window.tavroStatus = function (text) { console.log('[status]', text); };

window.tavroDone = function (message, title, withDismiss) {
  setWindowMode('form');
  showView('done');
  doneButtons(false, false);
  setText('done-title', title ? String(title) : 'Uploading');
  setText('done-msg', message == null ? '' : String(message));
  setHidden($('done-actions'), withDismiss !== true);
};

// ---- Pickers ----
// list: the scenarios of projectId (when given); a list for a project no longer chosen is
// stale and dropped.
window.tavroScenarios = function (list, projectId) {
  if (projectId !== undefined && value('project') !== '' && String(projectId) !== value('project')) return;
  fillSelect('scenario', list);
  updateStartEnabled();
};

window.tavroProjects = function (list, loadFailed) {
  // The program sends the first project's scenarios; a kept choice further down asks for its own.
  if (fillSelect('project', list)) doSelectProject();
  if ((!Array.isArray(list) || list.length === 0) && loadFailed !== true) showView('wizard-intro');
};

window.tavroAddScenario = function (rec) {
  insertFirst('scenario', rec);
  updateStartEnabled();
};

window.tavroAddProject = function (rec) { insertFirst('project', rec); };

window.tavroTargets = function (targets) {
  const displays = targets && Array.isArray(targets.displays) ? targets.displays : [];
  const windows = targets && Array.isArray(targets.windows) ? targets.windows : [];
  fillSelect('target', [
    ...displays.filter(Boolean).map((d) => ({ id: d.id, name: 'Display: ' + (d.label ?? '') })),
    ...windows.filter(Boolean).map((w) => ({ id: w.id, name: 'Window: ' + (w.label ?? '') })),
  ]);
  setHidden($('target-err'), displays.length + windows.length > 0);
  updateStartEnabled();
};

window.tavroBrowserAvailable = function (available) {
  _browserAvailable = !!available;
  updateDiagAvailability();
};

// ---- Recording bar ----
function applyPhase(phase) {
  _barPhase = phase;
  const paused = phase === 'paused';
  const finishing = phase === 'finishing' || phase === 'uploading';
  const starting = phase === 'starting';
  if (starting) _stoppedWhy = '';  // a new take
  const stopped = _stoppedWhy !== '';

  const pill = document.querySelector('.rec-pill');
  if (pill) {
    pill.classList.toggle('is-finishing', finishing);
    pill.classList.toggle('is-starting', starting);
    pill.classList.toggle('is-stopped', stopped);
  }
  const note = starting ? 'Starting\u2026' : stopped ? 'Recording stopped: ' + _stoppedWhy : '';
  const noteEl = $('rec-note');
  if (noteEl) {
    noteEl.textContent = note;
    noteEl.title = note;
  }
  setHidden(noteEl, note === '');
  _capsuleRectLast = '';  // the pill changed its size: the next report goes out

  const finish = $('btn-finish');
  if (finish) {
    finish.disabled = finishing;
    finish.classList.toggle('is-busy', finishing);
    if (!finishing) finish.style.removeProperty('--pct');
  }
  setHidden($('finish-spin'), !finishing);
  setHidden($('finish-check'), finishing);
  setText('finish-label', finishing ? 'Finishing…' : 'Finish');
  if (finish) finish.setAttribute('aria-label', finishing ? 'Finishing' : 'Finish and upload');
  const progress = $('finish-progress');
  if (progress && !finishing) {
    progress.setAttribute('aria-valuenow', '0');
    setHidden(progress, true);
  }

  const dot = $('rec-dot');
  if (dot) {
    dot.classList.toggle('paused', paused || starting);
    dot.classList.toggle('stopped', stopped);
  }

  const pr = $('btn-pause-resume');
  if (pr) {
    pr.dataset.state = paused ? 'paused' : 'recording';
    const label = paused ? 'Resume' : 'Pause';
    pr.title = withShortcut(label, 'pauseResume');
    pr.setAttribute('aria-label', label);
    pr.disabled = finishing || starting || stopped;
    setHidden(pr.querySelector('.ic-pause'), paused);
    setHidden(pr.querySelector('.ic-play'), !paused);
  }

  const del = $('btn-delete');
  if (del) {
    del.disabled = !((paused || stopped) && !finishing);
    del.title = paused || stopped ? 'Delete recording' : 'Pause to delete';
  }
}

// A tooltip with the control's global shortcut, when it has one: "Pause (Ctrl+Alt+P)".
function withShortcut(label, control) {
  const keys = _shortcuts[control];
  return keys ? label + ' (' + keys + ')' : label;
}

// The bar's buttons name their shortcuts in the tooltip and to assistive technology
// (aria-keyshortcuts spells the modifiers as the ARIA attribute asks).
function showShortcuts() {
  const buttons = { pauseResume: 'btn-pause-resume', screenshot: 'btn-screenshot', finish: 'btn-finish' };
  const base = { screenshot: 'Screenshot', finish: 'Finish and upload' };
  for (const [control, id] of Object.entries(buttons)) {
    const btn = $(id);
    if (!btn) continue;
    const keys = _shortcuts[control];
    if (keys) btn.setAttribute('aria-keyshortcuts', keys.replace(/\bCtrl\b/g, 'Control').replace(/\bSuper\b/g, 'Meta'));
    else btn.removeAttribute('aria-keyshortcuts');
    if (base[control]) btn.title = withShortcut(base[control], control);
  }
  applyPhase(_barPhase);
}

function loadShortcuts() {
  call('tavroShortcutKeys').then((keys) => {
    _shortcuts = {};
    for (const [control, text] of Object.entries(keys && typeof keys === 'object' ? keys : {})) {
      if (typeof text === 'string' && text !== '') _shortcuts[control] = text;
    }
    showShortcuts();
  }, () => {});
}

// A global shortcut or the tray's item for a control: the bar's button is pressed, exactly as
// a click would, unless the bar is not shown or the button is disabled.
window.tavroPressControl = function (control) {
  const ids = { pauseResume: 'btn-pause-resume', screenshot: 'btn-screenshot', finish: 'btn-finish' };
  const btn = $(ids[String(control)]);
  const bar = $('view-recording');
  if (!btn || !bar || bar.classList.contains('hidden') || btn.disabled) return;
  btn.click();
};

// The bar as a new recording finds it.
function resetBar() {
  _stoppedWhy = '';
  applyPhase('recording');
}

window.tavroSetPhase = function (phase) { applyPhase(String(phase)); };

// The helper stopped the recording by itself (a write error, the window closed, its end):
// the clock holds, the bar says why; Finish uploads what was recorded, Delete drops it.
window.tavroStopped = function (why) {
  _stoppedWhy = errText(why) || 'the capture stopped';
  applyPhase(_barPhase === 'starting' ? 'recording' : _barPhase);
};

// The take ended before the helper recorded (its error, or Finish while it was starting):
// back to the setup view with the reason.
window.tavroStartFailed = function (message) {
  _stopping = false;
  resetBar();
  window.tavroDiskWarning('');
  returnToForm();
  showError('setup-err', 'Could not start: ' + errText(message));
};

window.tavroMicLevel = function (level) {
  const pct = Math.round(Number(level) * 100);
  const bar = $('mic-meter');
  if (bar) bar.style.width = pct + '%';
  const meter = $('mic-level');
  if (meter && Number.isFinite(pct)) meter.setAttribute('aria-valuenow', String(Math.min(100, Math.max(0, pct))));
};

window.tavroUploadProgress = function (fraction) {
  let pct = Math.round(Number(fraction) * 100);
  if (!Number.isFinite(pct)) pct = 0;
  pct = Math.min(100, Math.max(0, pct));
  if (_retrying) setText('done-msg', 'Uploading ' + pct + '%');
  setText('finish-label', 'Uploading ' + pct + '%');
  const finish = $('btn-finish');
  if (finish) {
    finish.style.setProperty('--pct', pct + '%');
    finish.setAttribute('aria-label', 'Uploading ' + pct + '%');
  }
  const progress = $('finish-progress');
  if (progress) {
    progress.setAttribute('aria-valuenow', String(pct));
    setHidden(progress, false);
  }
};

window.tavroStopFinished = function () {
  _stopping = false;
  resetBar();
  window.tavroDiskWarning('');
  setWindowMode('form');
  showView('setup');
};

window.tavroStopFailed = function (message) {
  _stopping = false;
  resetBar();
  window.tavroDiskWarning('');
  window.tavroDone('The recording could not be saved: ' + errText(message), 'Recording not saved', true);
};

// ---- Recordings kept on this computer (the upload queue) ----
function doneButtons(retry, review) {
  setHidden($('btn-done-retry'), !retry);
  setHidden($('btn-done-review'), !review);
}

function showKept(message) {
  _retrying = false;
  window.tavroDone('It could not be uploaded yet (' + errText(message) + '). The recording is kept on this computer and will be uploaded automatically.',
    'Recording kept on this computer', true);
  doneButtons(true, false);
}

// The stop's upload failed; the recording waits in the queue.
window.tavroStopQueued = function (message) {
  _stopping = false;
  resetBar();
  window.tavroDiskWarning('');
  showKept(message);
};

// The stop's upload was refused for good (the session is gone); the file stays.
window.tavroStopGone = function (message) {
  _stopping = false;
  _retrying = false;
  resetBar();
  window.tavroDiskWarning('');
  window.tavroDone('The backend no longer has this session (' + errText(message) + '). The recording will not be uploaded; it stays on this computer.',
    'Recording not uploaded', true);
  doneButtons(false, false);
};

// A retry the user asked for from the tray: the done view shows its progress.
window.tavroRetrying = function () {
  _retrying = true;
  window.tavroDone('Uploading…', 'Uploading recording', false);
  doneButtons(false, false);
};

window.tavroUploadRetryFailed = function (message) {
  if (_retrying) showKept(message);
};

function doneViewShown() {
  const v = $('view-done');
  return !!v && !v.classList.contains('hidden');
}

window.tavroUploadLanded = function (sessionId, text, userAsked) {
  if (userAsked === true && (_retrying || doneViewShown())) {
    _retrying = false;
    _reviewSession = String(sessionId);
    window.tavroDone(String(text), 'Recording uploaded', true);
    doneButtons(false, true);
    return;
  }
  showNotice(String(text), String(sessionId));
};

window.tavroUploadGone = function (text, userAsked) {
  if (userAsked === true && (_retrying || doneViewShown())) {
    _retrying = false;
    window.tavroDone(String(text), 'Recording not uploaded', true);
    doneButtons(false, false);
    return;
  }
  showNotice(String(text), '');
};

// Notes about recordings kept on this computer, newest last (the three latest are kept),
// each with its own dismiss button and, for an upload that landed, its review page.
const MAX_NOTICES = 3;

function showNotice(text, reviewSession) {
  const box = $('notices');
  if (!box) return;
  const row = document.createElement('div');
  row.className = 'notice';
  row.setAttribute('role', 'status');
  if (reviewSession) row.dataset.review = reviewSession;
  const span = document.createElement('span');
  span.className = 'notice-text';
  span.textContent = text;
  row.appendChild(span);
  if (reviewSession) {
    const review = document.createElement('button');
    review.className = 'btn btn-ghost notice-review';
    review.textContent = 'Open review page';
    review.onclick = () => {
      call('tavroOpenReview', reviewSession).catch(logFailure('open review page'));
      row.remove();
    };
    row.appendChild(review);
  }
  const close = document.createElement('button');
  close.className = 'notice-close';
  close.title = 'Dismiss';
  close.setAttribute('aria-label', 'Dismiss');
  close.textContent = '\u00d7';
  close.onclick = () => row.remove();
  row.appendChild(close);
  box.appendChild(row);
  while (box.children.length > MAX_NOTICES) box.firstChild.remove();
}

window.tavroNotice = function (text) { showNotice(String(text), ''); };

window.tavroDiskWarning = function (text) {
  const t = text == null ? '' : String(text);
  setText('disk-warn', t);
  setHidden($('disk-warn'), t === '');
};

function doRetryUploads() {
  window.tavroRetrying();
  call('tavroRetryUploads').catch((e) => {
    _retrying = false;
    window.tavroDone(errText(e), 'Nothing to upload', true);
  });
}

function doDoneReview() {
  if (_reviewSession) call('tavroOpenReview', _reviewSession).catch(logFailure('open review page'));
}


// ---- Capsule-rectangle reports ----
function reportCapsuleRect() {
  const pill = document.querySelector('.rec-pill');
  if (!pill || !hasBinding('tavroCapsuleRect')) return;
  const r = pill.getBoundingClientRect();
  if (!(r.width > 0)) return;
  const x = Math.floor(r.left);
  const y = Math.floor(r.top);
  const w = Math.ceil(r.width) + 1;
  const h = Math.ceil(r.height) + 1;
  const key = [x, y, w, h].join(',');
  if (key === _capsuleRectLast) return;
  _capsuleRectLast = key;
  call('tavroCapsuleRect', x, y, w, h).catch(() => {});
}

function startCapsuleReports() {
  _capsuleRectLast = '';
  requestAnimationFrame(reportCapsuleRect);
  if (_capsuleTimer === null) _capsuleTimer = setInterval(reportCapsuleRect, 300);
}

function stopCapsuleReports() {
  if (_capsuleTimer !== null) clearInterval(_capsuleTimer);
  _capsuleTimer = null;
  _capsuleRectLast = '';
}

// ---- Setup form ----
function updateStartEnabled() {
  const btn = $('btn-start');
  if (btn) btn.disabled = !(value('scenario') && value('target'));
}

function updateAddEnabled() {
  const btn = $('btn-add-scenario');
  if (btn) btn.disabled = trimmed('new-scenario-name') === '';
}

function updateModeCaption() {
  setText('mode-caption', value('mode') === 'design'
    ? 'Talk through a design or feature idea. The AI produces a feature spec with tasks and acceptance criteria.'
    : 'Narrate while you test. The AI turns the recording into a bug list with repro steps.');
}

function diagAvailable() {
  return trimmed('app-url') !== '' && _browserAvailable;
}

function updateDiagAvailability() {
  const available = diagAvailable();
  const row = $('diag-row');
  if (row) row.classList.toggle('is-disabled', !available);
  const hint = $('diag-hint');
  if (!hint) return;
  if (available) {
    hint.classList.add('hidden');
  } else {
    hint.textContent = _browserAvailable
      ? 'Set an App URL above to capture console + network diagnostics.'
      : 'No Chrome/Chromium/Edge found — install one to capture diagnostics.';
    hint.classList.remove('hidden');
  }
}

function doSelectProject() {
  const id = value('project');
  if (id) call('tavroSelectProject', id).catch(logFailure('select project'));
}

function doCreateScenario() {
  hideError('setup-err');
  const name = trimmed('new-scenario-name');
  if (!name) return;
  call('tavroCreateScenario', value('project'), name).then(() => {
    const input = $('new-scenario-name');
    if (input) input.value = '';
    updateAddEnabled();
  }, (e) => showError('setup-err', 'Could not add scenario: ' + errText(e)));
}

function doCancelSetup() {
  if (hasBinding('tavroHideWindow')) call('tavroHideWindow').catch(logFailure('hide window'));
}

// ---- Start, warning and countdown ----
function doStart() {
  hideError('setup-err');
  const scenarioId = value('scenario');
  const targetId = value('target');
  if (!scenarioId || !targetId) return;
  const diagBox = $('capture-diagnostics');
  const micBox = $('include-mic');
  _pendingStart = {
    scenarioId,
    targetId,
    mode: $('mode') ? value('mode') : 'qa',
    appUrl: trimmed('app-url'),
    captureDiagnostics: diagAvailable() && !!(diagBox && diagBox.checked),
    includeMic: micBox ? micBox.checked : true,
  };
  call('tavroShouldShowWarning').then((show) => {
    if (show) {
      const cb = $('warn-skip-cb');
      if (cb) cb.checked = false;
      showView('record-warning');
    } else {
      startCountdown();
    }
  }, () => showView('record-warning'));
}

function doWarningCancel() {
  _pendingStart = null;
  showView('setup');
}

function doWarningContinue() {
  const cb = $('warn-skip-cb');
  if (cb && cb.checked) call('tavroSetSkipWarning', true).catch(logFailure('set skip warning'));
  startCountdown();
}

function startCountdown() {
  const target = _pendingStart ? _pendingStart.targetId : '';
  if (hasBinding('tavroCountdownMode')) call('tavroCountdownMode', true, target).catch(logFailure('countdown mode'));
  setWindowMode('countdown');
  showView('countdown');
  let count = 3;
  setText('countdown-num', String(count));
  if (_countdownTimer !== null) clearInterval(_countdownTimer);
  _countdownTimer = setInterval(() => {
    count -= 1;
    if (count > 0) {
      setText('countdown-num', String(count));
      return;
    }
    clearInterval(_countdownTimer);
    _countdownTimer = null;
    launch();
  }, 1000);
}

function returnToForm() {
  if (hasBinding('tavroCountdownMode')) call('tavroCountdownMode', false).catch(logFailure('countdown mode'));
  setWindowMode('form');
  showView('setup');
}

function launch() {
  const p = _pendingStart;
  _pendingStart = null;
  if (!p) {
    returnToForm();
    return;
  }
  call('tavroStartSession', p.scenarioId, p.targetId, p.mode, p.appUrl,
    p.captureDiagnostics ? 'true' : 'false', p.includeMic ? 'true' : 'false')
    .catch((e) => {
      returnToForm();
      showError('setup-err', 'Could not start: ' + errText(e));
    });
}

// ---- Recording controls ----
function doStop() {
  if (_stopping) return;
  _stopping = true;
  applyPhase('finishing');
  call('tavroStop').catch((e) => window.tavroStopFailed(errText(e)));
}

function doPauseResume() {
  const btn = $('btn-pause-resume');
  if (!btn) return;
  btn.disabled = true;
  const name = btn.dataset.state !== 'paused' ? 'tavroPause' : 'tavroResume';
  call(name).catch((e) => {
    btn.disabled = false;
    logFailure(name)(e);
  });
}

function confirmAction(title, message, label) {
  if (hasBinding('tavroConfirm')) {
    return call('tavroConfirm', title, message, label).then((ok) => ok === true, () => false);
  }
  return Promise.resolve(window.confirm(title + '\n\n' + message));
}

function doRestart() {
  confirmAction('Restart recording?',
    'This discards the current take and starts a fresh recording for the same session.', 'Restart')
    .then((ok) => { if (ok) call('tavroRestart').catch(logFailure('restart')); });
}

function doDelete() {
  confirmAction('Delete recording?',
    'This permanently deletes this session and its recording. This cannot be undone.', 'Delete')
    .then((ok) => { if (ok) call('tavroDelete').catch(logFailure('delete')); });
}

function doScreenshot() {
  call('tavroScreenshot').catch(logFailure('screenshot'));
}

function pillDragStart(ev) {
  if (!ev || ev.button !== 0) return;
  const pill = document.querySelector('.rec-pill');
  for (let el = ev.target; el && el !== pill; el = el.parentElement) {
    const tag = el.tagName;
    if (tag === 'BUTTON' || tag === 'INPUT' || tag === 'SELECT') return;
  }
  if (hasBinding('tavroDragWindow')) call('tavroDragWindow').catch(() => {});
}

// ---- First-run wizard ----
function wizardGo(name) {
  hideError('wizard-err-project');
  hideError('wizard-err-scenario');
  showView(name);
}

function wizardProjectInput() {
  const btn = $('btn-wiz-project');
  if (btn) btn.disabled = trimmed('wiz-project-name') === '';
}

function wizardScenarioInput() {
  const btn = $('btn-wiz-scenario');
  if (btn) btn.disabled = trimmed('wiz-scenario-name') === '';
}

function doWizardCreateProject() {
  hideError('wizard-err-project');
  const name = trimmed('wiz-project-name');
  if (!name) return;
  call('tavroCreateProject', name, value('wiz-project-desc')).then(
    () => wizardGo('wizard-scenario'),
    () => showError('wizard-err-project', "Couldn't create the project — check your connection and try again."));
}

function doWizardFinish() {
  hideError('wizard-err-scenario');
  const name = trimmed('wiz-scenario-name');
  const projectId = value('project');
  if (!name || !projectId) return;
  call('tavroCreateScenario', projectId, name).then(
    () => showView('setup'),
    () => showError('wizard-err-scenario', "Couldn't create the scenario — check your connection and try again."));
}

// ---- Sign-in ----
function doSignIn() {
  hideError('signin-err');
  const token = trimmed('token');
  if (!token) {
    showError('signin-err', 'Enter a token.');
    return;
  }
  call('tavroSignIn', token).catch((e) => showError('signin-err', 'Sign-in failed: ' + errText(e)));
}

// ---- Onboarding ----
function drawPermission(kind, granted) {
  const icon = $('perm-icon-' + kind);
  if (icon) {
    setHidden(icon.querySelector('.p-ok'), !granted);
    setHidden(icon.querySelector('.p-no'), granted);
  }
  setHidden($('btn-grant-' + kind), granted);
}

function updateOnboardingDone() {
  const btn = $('btn-onboarding-done');
  if (btn) btn.disabled = !(_permState.screen && _permState.mic && _signedIn);
}

function refreshOnboarding() {
  if (hasBinding('tavroPermissions')) {
    call('tavroPermissions').then((res) => {
      if (res && typeof res === 'object') _permState = { screen: res.screen === true, mic: res.mic === true };
      drawPermission('screen', _permState.screen);
      drawPermission('mic', _permState.mic);
      updateOnboardingDone();
    }, () => {});
  }
  if (hasBinding('tavroAccountInfo')) {
    call('tavroAccountInfo').then((res) => {
      _signedIn = !!res && res.state === 'in';
      const email = res && res.email ? String(res.email) : '';
      setText('account-status', _signedIn ? 'Signed in as ' + (email || 'your account') : 'Not signed in');
      const btn = $('btn-account');
      if (btn && btn.dataset.busy !== 'true') btn.textContent = _signedIn ? 'Sign out' : 'Sign in with browser';
      updateOnboardingDone();
    }, () => {});
  }
}

function startOnboardingRefresh() {
  refreshOnboarding();
  if (_onboardingTimer === null) _onboardingTimer = setInterval(refreshOnboarding, 2000);
}

function stopOnboardingRefresh() {
  if (_onboardingTimer !== null) clearInterval(_onboardingTimer);
  _onboardingTimer = null;
}

function doAccountButton() {
  hideError('onboarding-err');
  if (_signedIn) {
    call('tavroSignOut').then(() => refreshOnboarding(),
      (e) => showError('onboarding-err', 'Sign-out failed: ' + errText(e)));
    return;
  }
  const btn = $('btn-account');
  const cancel = $('btn-account-cancel');
  if (btn) {
    btn.dataset.busy = 'true';
    btn.disabled = true;
    btn.textContent = 'Waiting for browser…';
  }
  setHidden(cancel, false);
  let cancelled = false;
  if (cancel) {
    cancel.onclick = () => {
      cancelled = true;
      call('tavroCancelSignIn').catch(logFailure('cancel sign-in'));
    };
  }
  const settle = () => {
    setHidden(cancel, true);
    if (btn) {
      delete btn.dataset.busy;
      btn.disabled = false;
      btn.textContent = _signedIn ? 'Sign out' : 'Sign in with browser';
    }
    refreshOnboarding();
  };
  call('tavroSignInBrowser').then(settle, (e) => {
    settle();
    if (!cancelled) showError('onboarding-err', 'Sign-in failed: ' + errText(e));
  });
}

function doGrantScreen() { call('tavroGrantScreen').catch(logFailure('grant screen')); }

function doGrantMic() { call('tavroGrantMic').catch(logFailure('grant microphone')); }

function doQuitRelaunch() { call('tavroQuitRelaunch').catch(logFailure('quit and relaunch')); }

function doOnboardingDone() { call('tavroOnboardingDone').catch(logFailure('onboarding done')); }

// "Start at login": the switch shows whether the desktop's autostart entry exists; a failed
// change puts it back and says why.
let _loginWait = null;  // the timer of a wait for the binding
function refreshStartAtLogin() {
  if (!hasBinding('tavroStartAtLogin')) {
    // The first setup view can come before the host has bound its functions: the switch
    // appears once it has (waiting as long as a call would), and stays away for a host
    // without it.
    if (_loginWait === null) {
      const started = Date.now();
      const poll = () => {
        _loginWait = null;
        if (hasBinding('tavroStartAtLogin')) refreshStartAtLogin();
        else if (Date.now() - started < BINDING_WAIT_MS) _loginWait = setTimeout(poll, 50);
      };
      _loginWait = setTimeout(poll, 50);
    }
    return;
  }
  call('tavroStartAtLogin').then((on) => {
    $('start-at-login').checked = on === true;
    $('login-row').classList.remove('hidden');
  }, logFailure('start at login'));
}

// "Show clicks in the video": the preference, read each time the setup view shows; a change
// is saved at once, and a failed one puts the switch back and says why.
function refreshShowClicks() {
  call('tavroShowClicks').then((on) => { $('show-clicks').checked = on !== false; }, logFailure('show clicks'));
}

function doShowClicks() {
  const box = $('show-clicks');
  const on = box.checked;
  hideError('setup-err');
  call('tavroSetShowClicks', on).then(() => {}, (e) => {
    box.checked = !on;
    showError('setup-err', 'Could not change "Show clicks in the video": ' + errText(e));
  });
}

function doStartAtLogin() {
  const box = $('start-at-login');
  const on = box.checked;
  hideError('setup-err');
  call('tavroSetStartAtLogin', on).then(() => {}, (e) => {
    box.checked = !on;
    showError('setup-err', 'Could not change "Start at login": ' + errText(e));
  });
}

// The system-sound switch shows the preference the program keeps (off until the user turns
// it on); each change is stored at once, and the next start records with it.
let _soundWait = null;  // the timer of a wait for the binding
function refreshSystemSound() {
  if (!hasBinding('tavroRecordSystemSound')) {
    if (_soundWait === null) {
      const started = Date.now();
      const poll = () => {
        _soundWait = null;
        if (hasBinding('tavroRecordSystemSound')) refreshSystemSound();
        else if (Date.now() - started < BINDING_WAIT_MS) _soundWait = setTimeout(poll, 50);
      };
      _soundWait = setTimeout(poll, 50);
    }
    return;
  }
  call('tavroRecordSystemSound').then((on) => {
    $('include-system-sound').checked = on === true;
  }, logFailure('system sound'));
}

function doSystemSound() {
  const box = $('include-system-sound');
  const on = box.checked;
  hideError('setup-err');
  call('tavroSetRecordSystemSound', on).then(() => {}, (e) => {
    box.checked = !on;
    showError('setup-err', 'Could not change "Record system sound": ' + errText(e));
  });
}

function doDoneDismiss() {
  _retrying = false;
  showView('setup');
}

// ---- What the page hands over when its window lets it go ----
// While the window is hidden the program may release the page; the next page starts from
// this state (window.__PAVU_SAVED_STATE__), so the user finds the view, the typed texts, the
// choices, the done view and the notices as they were. The token field is not kept.
const KEPT_VIEWS = ['onboarding', 'signin', 'setup', 'wizard-intro', 'wizard-project', 'wizard-scenario',
  'record-warning', 'done'];

window.__pavuSaveState = function () {
  const visible = Array.from(document.querySelectorAll('section.view')).find((v) => !v.classList.contains('hidden'));
  const fields = {};
  for (const el of document.querySelectorAll('input[id], select[id], textarea[id]')) {
    if (el.type === 'password' || el.type === 'file') continue;
    fields[el.id] = el.type === 'checkbox' || el.type === 'radio' ? el.checked : el.value;
  }
  const hidden = (id) => { const el = $(id); return !el || el.classList.contains('hidden'); };
  return {
    view: visible ? visible.id.replace(/^view-/, '') : '',
    fields,
    done: {
      title: $('done-title')?.textContent ?? '',
      msg: $('done-msg')?.textContent ?? '',
      actions: !hidden('done-actions'),
      retry: !hidden('btn-done-retry'),
      review: !hidden('btn-done-review'),
      reviewSession: _reviewSession,
      retrying: _retrying,
    },
    notices: Array.from(document.querySelectorAll('#notices .notice')).map((row) => ({
      text: row.querySelector('.notice-text')?.textContent ?? '',
      review: row.dataset.review ?? '',
    })),
    diskWarning: $('disk-warn')?.textContent ?? '',
  };
};

function applySavedState(st) {
  if (!st || typeof st !== 'object') return;
  const fields = st.fields && typeof st.fields === 'object' ? st.fields : {};
  for (const [id, v] of Object.entries(fields)) {
    const el = $(id);
    if (!el || el.type === 'password') continue;
    if (el.type === 'checkbox' || el.type === 'radio') el.checked = v === true;
    else if (el.tagName === 'SELECT') {
      el.dataset.want = String(v);  // the options come with the next list
      el.value = String(v);
    } else el.value = String(v ?? '');
  }
  const d = st.done && typeof st.done === 'object' ? st.done : null;
  if (d) {
    setText('done-title', String(d.title ?? ''));
    setText('done-msg', String(d.msg ?? ''));
    setHidden($('done-actions'), d.actions !== true);
    doneButtons(d.retry === true, d.review === true);
    _reviewSession = String(d.reviewSession ?? '');
    _retrying = d.retrying === true;
  }
  for (const n of Array.isArray(st.notices) ? st.notices : []) {
    if (n) showNotice(String(n.text ?? ''), String(n.review ?? ''));
  }
  window.tavroDiskWarning(st.diskWarning ?? '');
  const view = String(st.view ?? '');
  if (KEPT_VIEWS.includes(view)) showView(view);
}

// ---- Initial view ----
(function init() {
  const onboarding = document.body.dataset.onboarding === 'true';
  const signedIn = document.body.dataset.signedIn === 'true';
  showView(onboarding || !signedIn ? 'onboarding' : 'setup');
  applySavedState(window.__PAVU_SAVED_STATE__);
  updateModeCaption();
  updateDiagAvailability();
  updateStartEnabled();
  updateAddEnabled();
  wizardProjectInput();
  wizardScenarioInput();
  loadShortcuts();
})();
