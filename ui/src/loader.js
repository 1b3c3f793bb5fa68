// The loader screen. One run of the loader is one state object, rendered whole by render().
// Phases:
//   idle        the main card is shown
//   starting    Launch pressed: fading to the loader, checking that the application is not running
//   checking | downloading | verifying | installing   reported by the native side
//   launching   the application is ready; launch_app is under way
//   done        started (or brought forward); the user can go back to the main card
//   failed      the run did not end with the application ready; why, and what happened next
import { hasApi } from './bridge.js';
import { NO_VALUE, byId, hide, setShown, show } from './dom.js';

const loader = {
  phase: 'idle',
  percent: 0,
  status: 'Ready',
  speed: null,    // the download rate while downloading, else null
  message: '',    // the failure's reason, in the user's words
  next: '',       // what happened after a failure ("Started the installed version 1.0.0")
  canRetry: false,
  cancelling: false,
  findings: null, // a file check that found damage: { files, missing, changed, extra }
  installed: '',  // the selected application's installed version ('' when none or not known)
  target: '',     // the version this run installs, once the native side has named it
};

// The phases a progress report can name; in these the native side can still stop the run.
const REPORTED_PHASES = new Set(['checking', 'downloading', 'verifying', 'installing']);
const BUSY_PHASES = new Set(['starting', 'checking', 'downloading', 'verifying', 'installing', 'launching']);

export function loaderPhase() {
  return loader.phase;
}

export function loaderTarget() {
  return loader.target;
}

export function loaderInstalled() {
  return loader.installed;
}

export function loaderBusy() {
  return BUSY_PHASES.has(loader.phase);
}

export function loaderEnded() {
  return loader.phase === 'done' || loader.phase === 'failed';
}

export function cancellable() {
  return REPORTED_PHASES.has(loader.phase) && !loader.cancelling;
}

export function setLoader(changes) {
  Object.assign(loader, changes);
  render();
}

// Everything a new run starts from.
export const FRESH_RUN = { percent: 0, speed: null, message: '', next: '', canRetry: false, cancelling: false, findings: null,
                           target: '' };

// The details' version: the one being installed while a run installs it, else the installed one.
// changes: { installed, target }
export function setLoaderVersions(changes) {
  setLoader(changes);
}

function renderVersion() {
  const versionInfo = byId('versionInfo');
  if (!versionInfo) return;
  const installing = loader.target && loaderBusy();
  versionInfo.textContent = installing ? loader.target + ' (installing)' : (loader.installed || NO_VALUE);
}

function renderProgress(value) {
  const width = Math.max(0, Math.min(100, value));
  const fill = byId('progressFill');
  if (fill) {
    fill.style.width = width + '%';
    fill.classList.toggle('complete', width >= 100 && loader.phase !== 'failed');
    fill.classList.toggle('failed', loader.phase === 'failed');
    const track = fill.parentNode;
    if (track && track.setAttribute) track.setAttribute('aria-valuenow', String(width));
  }
  const percentText = byId('progressPercent');
  if (percentText) percentText.textContent = value + '%';
  const statusText = byId('progressStatus');
  if (statusText) {
    statusText.textContent = loader.status;
    statusText.classList.toggle('is-error', loader.phase === 'failed');
  }
  const speedText = byId('speedValue');
  if (loader.speed !== null && speedText) speedText.textContent = formatSpeed(loader.speed);
  setShown(byId('speedRow'), loader.speed !== null);
}

function render() {
  let value = Number(loader.percent);
  if (!isFinite(value)) value = 0;
  renderProgress(value);
  renderVersion();
  const message = byId('loaderMessage');
  if (message) {
    const lines = [loader.message, loader.next].filter(Boolean);
    message.textContent = lines.join('\n');
    setShown(message, lines.length > 0);
  }
  const ended = loaderEnded();
  const screen = byId('loaderScreen');
  if (screen) screen.classList.toggle('settled', ended || loader.phase === 'idle');
  setShown(byId('closeLoaderBtn'), ended);
  setShown(byId('retryLoaderBtn'), ended && loader.canRetry);
  setShown(byId('cancelUpdateBtn'), cancellable() && hasApi('cancel_update'));
  const findings = loader.phase === 'done' ? loader.findings : null;
  renderFindings(byId('verifyResult'), findings);
  setShown(byId('repairBtn'), !!findings && hasApi('repair_installation'));
}

const FINDINGS_SHOWN = 40;
const FINDING_GROUPS = [['missing', 'Missing'], ['changed', 'Changed'], ['extra', 'Not part of the build']];

// The lists of a file check, as text (names come from the disk).
function renderFindings(box, findings) {
  if (!box) return;
  box.textContent = '';
  if (!findings) {
    hide(box);
    return;
  }
  for (const [key, title] of FINDING_GROUPS) {
    const names = Array.isArray(findings[key]) ? findings[key] : [];
    if (!names.length) continue;
    const section = document.createElement('div');
    section.className = 'verify-group ' + key;
    const heading = document.createElement('div');
    heading.className = 'verify-group-title';
    heading.textContent = title + ' (' + names.length + ')';
    const list = document.createElement('ul');
    for (const name of names.slice(0, FINDINGS_SHOWN)) {
      const item = document.createElement('li');
      item.textContent = String(name);
      list.appendChild(item);
    }
    if (names.length > FINDINGS_SHOWN) {
      const more = document.createElement('li');
      more.textContent = 'and ' + (names.length - FINDINGS_SHOWN) + ' more';
      list.appendChild(more);
    }
    section.append(heading, list);
    box.appendChild(section);
  }
  show(box);
}

const SPEED_UNITS = ['B/s', 'KB/s', 'MB/s', 'GB/s', 'TB/s'];

export function formatSpeed(bytesPerSecond) {
  if (typeof bytesPerSecond !== 'number' || !isFinite(bytesPerSecond) || bytesPerSecond <= 0) return NO_VALUE;
  let value = bytesPerSecond;
  let unit = 0;
  while (value >= 1024 && unit < SPEED_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return value.toFixed(decimals) + ' ' + SPEED_UNITS[unit];
}

// Called by the native side with each progress report of an update, verification or repair.
export function updateProgress(percent, status, speed_bps, reportedPhase) {
  let value = Number(percent);
  if (!isFinite(value)) value = 0;
  const statusText = status === undefined || status === null ? '' : String(status);
  // A report without a phase of its own leaves the loader in the one it is in.
  const phase = REPORTED_PHASES.has(reportedPhase) ? reportedPhase : loader.phase;
  // The native side smooths the rate; a report without one keeps the last figure.
  let speed = phase === 'downloading' ? loader.speed : null;
  if (phase === 'downloading' && typeof speed_bps === 'number' && isFinite(speed_bps) && speed_bps > 0) speed = speed_bps;
  // A late report of a run that has ended changes nothing: its outcome stays on screen.
  if (loaderEnded()) return;
  const changes = { percent: value, status: loader.cancelling ? 'Cancelling...' : statusText,
                    speed: loader.cancelling ? null : speed };
  if (loaderBusy()) changes.phase = phase;
  setLoader(changes);
}
