// The launcher's own update: once a newer launcher is staged, a small notice offers to restart
// into it. The native side calls onLauncherUpdate with its status ({state, version, reason,
// asked}); `asked` marks the answer to the user's "Check for launcher updates", which is always
// answered, while the quiet checks speak only when there is something to do.
import { callApi, hasApi } from './bridge.js';
import { byId } from './dom.js';
import { showNotification } from './messages.js';

function checkButton() {
  return byId('checkLauncherBtn');
}

function endCheck() {
  const button = checkButton();
  if (button) button.disabled = false;
}

// The answer to an asked check that leaves nothing to restart into.
function tellAskedOutcome(status) {
  if (status.state === 'none') {
    showNotification('The launcher is up to date' + (status.running ? ' (' + status.running + ')' : '') + '.', 'success');
  } else if (status.state === 'failed') {
    showNotification('Could not check for launcher updates' + (status.reason ? ': ' + status.reason : '.'), 'error');
  }
}

export function onLauncherUpdate(status) {
  const notice = byId('launcherUpdateNotice');
  if (!notice || !status) return;
  if (status.asked) endCheck();
  const title = byId('launcherUpdateTitle');
  const detail = byId('launcherUpdateDetail');
  const restart = byId('launcherRestartBtn');
  if (status.state === 'staged') {
    title.textContent = 'Launcher update ready';
    detail.textContent = status.version ? `Version ${status.version}` : '';
    restart.style.display = '';
    restart.disabled = false;
  } else if (status.state === 'unwritable') {
    title.textContent = 'Launcher updates';
    detail.textContent = status.reason || '';
    restart.style.display = 'none';
  } else if ((status.state === 'failed' || status.state === 'rolled_back') && status.reason && !status.asked) {
    // The answer to Restart now: the quiet checks raise nothing when they fail.
    title.textContent = 'Launcher update failed';
    detail.textContent = status.reason;
    restart.style.display = 'none';
  } else {
    notice.classList.remove('show');
    if (status.asked) tellAskedOutcome(status);
    return;
  }
  notice.classList.add('show');
}

// "Check for launcher updates": asks at once; the answer arrives through onLauncherUpdate.
function checkNow() {
  const button = checkButton();
  if (!button || button.disabled) return;
  if (!hasApi('check_launcher_update')) {
    showNotification('This launcher cannot check for its own updates.', 'info');
    return;
  }
  button.disabled = true;
  showNotification('Checking for launcher updates...', 'info');
  callApi('check_launcher_update', { asked: true }).then((reply) => {
    // Already checking (a quiet check under way): its outcome is the answer.
    if (!reply || (reply.state !== 'checking' && reply.state !== 'downloading')) {
      onLauncherUpdate({ ...(reply || { state: 'failed' }), asked: true });
    }
  }, () => {
    endCheck();
    showNotification('Could not check for launcher updates.', 'error');
  });
}

export function wireLauncherUpdate() {
  const check = checkButton();
  if (check) check.addEventListener('click', checkNow);
  const restart = byId('launcherRestartBtn');
  if (!restart) return;
  restart.addEventListener('click', () => {
    restart.disabled = true;
    byId('launcherUpdateDetail').textContent = 'Restarting...';
    callApi('apply_launcher_update').then((reply) => {
      if (!reply || reply.state !== 'restarting') onLauncherUpdate(reply);
    }, () => {
      restart.disabled = false;
    });
  });
}
