// Verify and repair of the installed files. Both run in the loader like an update: the native
// side reports through updateProgress, and cancel_update stops them. Their outcome stays on the
// loader card until the user goes back.
import { callApi } from './bridge.js';
import { byId, hide, show } from './dom.js';
import { refreshVersions } from './channel.js';
import { showNotification } from './messages.js';
import { FRESH_RUN, loaderBusy, setLoader } from './loader.js';
import { closeLoader } from './launch.js';
import { hideSuccessOverlay } from './overlays.js';

export function verifyFiles() {
  if (loaderBusy()) return Promise.resolve();
  return startFileRun('verify_installation');
}

export function repairFiles() {
  if (loaderBusy()) return Promise.resolve();
  return startFileRun('repair_installation');
}

function startFileRun(name) {
  hideSuccessOverlay();
  hide(byId('mainScreen'));
  show(byId('loaderScreen'));
  setLoader({ ...FRESH_RUN, phase: 'verifying', status: 'Verifying files...' });
  return callApi(name).then((reply) => {
    if (!reply || !reply.started) endFileRun({ message: 'Another update or check is already running.' }, 'Not started');
  }, (error) => {
    console.error(name + ' failed', error);
    endFileRun({ message: 'The check could not be started.' }, 'Not started');
  });
}

// A run that did not get through: cancelled ones go back to the main card, like an update.
function endFileRun(details, title) {
  if (details.reason === 'cancelled') {
    closeLoader();
    showNotification(String(details.message || 'Cancelled'), 'info');
    return;
  }
  setLoader({ phase: 'failed', status: title, speed: null, findings: null, canRetry: false,
              message: String(details.message || 'The files could not be checked.') });
}

function countOf(list) {
  return Array.isArray(list) ? list.length : 0;
}

// Called by the native side when a verification ends.
// report: { success, version, files, bytes, intact, missing, changed, extra } or { success: false, reason, message }
export function onVerifyComplete(report) {
  const r = report || {};
  if (!r.success) {
    endFileRun(r, 'Verification failed');
    return;
  }
  const files = Number(r.files) || 0;
  if (r.intact) {
    setLoader({ phase: 'done', percent: 100, speed: null, findings: null, status: 'All ' + files + ' files are intact',
                message: r.version ? 'Version ' + r.version + ' is installed exactly as published.' : '' });
    return;
  }
  const parts = [];
  if (countOf(r.missing)) parts.push(countOf(r.missing) + ' missing');
  if (countOf(r.changed)) parts.push(countOf(r.changed) + ' changed');
  if (countOf(r.extra)) parts.push(countOf(r.extra) + ' extra');
  const damaged = countOf(r.missing) + countOf(r.changed);
  setLoader({ phase: 'done', percent: 100, speed: null, findings: r, status: 'Found ' + parts.join(', '),
              message: damaged ? 'Repair fetches only the damaged files; the other ' + (files - damaged) + ' stay as they are.'
                : 'Every file of the build is intact. Repair removes what the build does not hold.' });
}

// Called by the native side when a repair ends.
// result: { success, repaired, version, updated, restored, removed, message } or { success: false, reason, message }
export function onRepairComplete(result) {
  const r = result || {};
  if (!r.success) {
    endFileRun(r, 'Repair failed');
    return;
  }
  setLoader({ phase: 'done', percent: 100, speed: null, findings: null,
              status: r.repaired ? 'Repair complete' : 'Nothing to repair', message: String(r.message || '') });
  refreshVersions();
}
