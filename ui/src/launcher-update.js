// The launcher's own update: once a newer launcher is staged, a small notice offers to restart
// into it. The native side calls onLauncherUpdate with its status ({state, version, reason}).
import { callApi } from './bridge.js';
import { byId } from './dom.js';

export function onLauncherUpdate(status) {
  const notice = byId('launcherUpdateNotice');
  if (!notice || !status) return;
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
  } else if ((status.state === 'failed' || status.state === 'rolled_back') && status.reason) {
    // Only ever the answer to Restart now: the quiet checks raise nothing when they fail.
    title.textContent = 'Launcher update failed';
    detail.textContent = status.reason;
    restart.style.display = 'none';
  } else {
    notice.classList.remove('show');
    return;
  }
  notice.classList.add('show');
}

export function wireLauncherUpdate() {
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
