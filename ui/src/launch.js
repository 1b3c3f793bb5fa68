// A launch: the admin key checked for beta, the channel set, the loader shown, the update run
// started; then the native side's notices (onUpdateComplete, onUpdateFailed) and the start of
// the installed application.
import { callApi, hasApi } from './bridge.js';
import { byId, delay, hide, show } from './dom.js';
import { channelParams, currentChannel, refreshVersions, verifyAdminPassword } from './channel.js';
import { showError, showNotification } from './messages.js';
import { FRESH_RUN, cancellable, loaderBusy, loaderInstalled, loaderPhase, loaderTarget, setLoader } from './loader.js';
import { hideSuccessOverlay, showSuccessOverlay } from './overlays.js';
import { applicationName, blockedUpdateText, pendingUpdate } from './app-card.js';

const FADE_MS = 500;

// A second press while a run is under way would start a second run.
export function launchApplication() {
  if (loaderBusy()) return Promise.resolve();
  return runLaunch().catch((error) => {
    console.error('launch failed', error);
    failRun({ message: 'The launch could not be started.', can_launch: false });
  });
}

function showChannelBadge(channel) {
  const badge = byId('channelBadge');
  if (!badge) return;
  badge.textContent = channel === 'beta' ? 'Beta' : 'Stable';
  badge.className = 'channel-badge ' + channel;
}

async function runLaunch() {
  setLoader({ phase: 'starting' });
  const channel = currentChannel();
  const verification = channel === 'beta' ? await verifyAdminPassword() : { success: true };
  if (!verification.success) {
    setLoader({ phase: 'idle' });
    // The service's own words mix password, key and authorization: the page names it one way.
    showError(verification.unchecked ? verification.message : 'The admin key was not accepted.');
    return;
  }
  showChannelBadge(channel);
  await callApi('set_channel', channelParams()).catch((error) => {
    console.log('set_channel failed (ignored)', error);
  });
  hideSuccessOverlay();
  const main = byId('mainScreen');
  if (main) main.classList.add('fading');
  await delay(FADE_MS);
  hide(main);
  if (main) main.classList.remove('fading');
  setLoader({ ...FRESH_RUN, phase: 'starting', status: 'Initializing...' });
  show(byId('loaderScreen'));
  await delay(FADE_MS);
  await startUpdateRun();
}

export function startUpdateRun() {
  // Only the run being started may start the update: never a second one beside it.
  if (loaderPhase() !== 'starting') return Promise.resolve();
  const check = hasApi('check_app_running')
    ? callApi('check_app_running').catch((error) => {
      console.log('check_app_running failed before the update (ignored)', error);
      return null;
    })
    : Promise.resolve(null);
  return check.then((reply) => {
    if (reply && reply.running) {
      // Pressing Launch while the application runs brings its window forward: launch_app
      // focuses it and answers "already running".
      setLoader({ status: applicationName() + ' is already running' });
      launchInstalled({ afterFailure: false });
      return undefined;
    }
    setLoader({ phase: 'checking', status: 'Checking for updates...' });
    if (!hasApi('start_update')) {
      failRun({ message: 'The launcher cannot update from this page.', can_launch: false });
      return undefined;
    }
    return callApi('start_update').then((started) => {
      if (!started || !started.started) failRun({ message: 'Another update is already running.', can_launch: false });
    }, (error) => {
      console.error('start_update failed', error);
      failRun({ message: 'The update could not be started.', can_launch: false });
    });
  });
}

export function cancelUpdate() {
  if (!cancellable()) return Promise.resolve();
  setLoader({ cancelling: true, status: 'Cancelling...', speed: null });
  return callApi('cancel_update').then((reply) => {
    // Nothing was running any more: the run's own end notice is on its way.
    if (!reply || !reply.success) console.log('cancel_update: nothing to cancel', reply);
  }, (error) => {
    console.error('cancel_update failed', error);
    setLoader({ cancelling: false });
  });
}

// Called by the native side once the run has found what it installs: { version }.
export function onInstallStarting(details) {
  const version = details && details.version ? String(details.version) : '';
  if (version && loaderBusy()) setLoader({ target: version });
}

// Called by the native side when the application is installed and current.
export function onUpdateComplete() {
  // A completion always starts a launch of its own, whatever the loader showed before. What
  // was being installed is now the installed version.
  const installed = loaderTarget() || loaderInstalled();
  setLoader({ phase: 'launching', percent: 100, status: 'Starting the application...', speed: null, message: '',
              next: '', canRetry: false, target: '', installed });
  setTimeout(() => { launchInstalled({ afterFailure: false }); }, 500);
}

// Called by the native side when an update run fails or is cancelled.
// details: { reason, message, installed_version, can_launch }
export function onUpdateFailed(details) {
  const d = details || {};
  if (d.reason === 'cancelled') {
    // The user asked for it: back to the main card, with what became of the update.
    closeLoader();
    showNotification(String(d.message || 'Update cancelled'), 'info');
    refreshVersions();
    return;
  }
  failRun(d);
}

// The native side names a running application by its program; the user knows it by its name.
function failureText(details) {
  if (details.reason === 'app_running') {
    const version = pendingUpdate();
    return 'Close ' + applicationName() + ' to update' + (version ? ' to ' + version : '') + '.';
  }
  return String(details.message || 'The update failed.');
}

function failRun(details) {
  const version = details.installed_version ? String(details.installed_version) : '';
  const versions = details.installed_version !== undefined ? { target: '', installed: version } : { target: '' };
  setLoader({ phase: 'failed', status: 'Update failed', speed: null, ...versions,
              message: failureText(details),
              next: details.can_launch ? 'Starting the installed version' + (version ? ' ' + version : '') + '...' : '',
              canRetry: !details.can_launch });
  refreshVersions();
  if (details.can_launch) launchInstalled({ afterFailure: true, version });
}

function withVersion(text, version) {
  return text + (version ? ' ' + version : '');
}

// What launch_app's reply means after a failed update: told as what happened next, never as
// a success.
function afterFailureOutcome(reply, started, already, version) {
  if (!started) return 'The installed version could not be started: ' + String(launchFailureReason(reply) || 'unknown error');
  if (already) return withVersion('The installed version', version) + ' is already running and was brought forward.';
  return withVersion('Started the installed version', version) + '.';
}

// launch_app names a refusal in `error` and a start that failed in `message`.
function launchFailureReason(reply) {
  if (!reply) return '';
  return String(reply.error || reply.message || '');
}

function launchSucceeded(already) {
  const name = applicationName();
  setLoader({ phase: 'done', percent: 100, status: already ? name + ' is already running' : name + ' started' });
  if (already) {
    const blocked = blockedUpdateText();
    showSuccessOverlay('Already Running', name + ' is already running and was brought to the front.' +
                       (blocked ? ' ' + blocked + '.' : ''));
  } else {
    showSuccessOverlay('Success!', name + ' started.');
  }
}

// Starts what is installed (options: { afterFailure, version }).
function launchInstalled(options) {
  const failedRun = !!options.afterFailure;
  if (!failedRun) setLoader({ phase: 'launching', status: 'Starting the application...', speed: null });
  if (!hasApi('launch_app')) {
    setLoader(failedRun
      ? { next: 'Nothing was started.', canRetry: true }
      : { phase: 'failed', status: 'Launch failed', message: 'The launcher cannot start applications from this page.', canRetry: true });
    return Promise.resolve();
  }
  return callApi('launch_app').then((reply) => {
    const started = !!(reply && reply.success);
    const already = started && String(reply.message || '').toLowerCase().includes('already running');
    const version = reply && reply.version ? String(reply.version) : (options.version || '');
    if (reply && reply.version) setLoader({ installed: String(reply.version) });
    if (failedRun) {
      setLoader({ next: afterFailureOutcome(reply, started, already, version), canRetry: !started });
    } else if (started) {
      launchSucceeded(already);
    } else {
      console.error('launch_app failed', reply);
      setLoader({ phase: 'failed', status: 'Launch failed', speed: null,
                  message: launchFailureReason(reply) || applicationName() + ' could not be started.', canRetry: true });
    }
    refreshVersions();
  }, (error) => {
    console.error('launch_app failed', error);
    if (failedRun) setLoader({ next: 'The installed version could not be started.', canRetry: true });
    else setLoader({ phase: 'failed', status: 'Launch failed', message: applicationName() + ' could not be started.', canRetry: true });
  });
}

// Back to the main card, from any ended run.
export function closeLoader() {
  hideSuccessOverlay();
  hide(byId('loaderScreen'));
  const main = byId('mainScreen');
  if (main) {
    main.classList.remove('fading');
    main.style.opacity = '1';
    show(main);
  }
  show(byId('launchControls'));
  setLoader({ ...FRESH_RUN, phase: 'idle', status: 'Ready' });
}

export function retryLaunch() {
  if (loaderBusy()) return;
  setLoader({ ...FRESH_RUN, phase: 'starting', status: 'Initializing...' });
  delay(300).then(startUpdateRun);
}

// The success overlay closes onto the main card: the run it announced is over.
export function dismissSuccessOverlay() {
  hideSuccessOverlay();
  if (loaderPhase() === 'done') closeLoader();
}
