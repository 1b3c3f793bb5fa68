// The status monitor: whether the managed application runs, asked at once and then every 3 s
// for the life of the page.
import { callApi, hasApi } from './bridge.js';
import { byId, setTextIfChanged } from './dom.js';
import { applicationName, updateCard } from './app-card.js';

const POLL_MS = 3000;
let pollTimer = null;

function checkAppStatus() {
  if (!hasApi('check_app_running')) return Promise.resolve();
  return callApi('check_app_running').then((reply) => {
    const running = !!(reply && reply.running);
    const indicator = byId('appStatusIndicator');
    if (indicator) {
      indicator.classList.toggle('running', running);
      indicator.classList.toggle('stopped', !running);
    }
    setTextIfChanged(byId('appStatusText'), applicationName() + (running ? ' is running' : ' is not running'));
    updateCard({ running });
  }, (error) => {
    console.log('check_app_running failed', error);
  });
}

export function startStatusMonitor() {
  if (pollTimer) clearInterval(pollTimer);
  checkAppStatus();
  pollTimer = setInterval(checkAppStatus, POLL_MS);
}
