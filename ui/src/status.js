// The status line: whether the managed application runs. Asked once each time an application
// is chosen (at start too); in between, the native side tells the page (onAppStatus) whenever
// it changes, so an idle page asks nothing.
import { callApi, hasApi } from './bridge.js';
import { byId, setTextIfChanged } from './dom.js';
import { applicationName, updateCard } from './app-card.js';

export function onAppStatus(status) {
  const running = !!(status && status.running);
  const indicator = byId('appStatusIndicator');
  if (indicator) {
    indicator.classList.toggle('running', running);
    indicator.classList.toggle('stopped', !running);
  }
  setTextIfChanged(byId('appStatusText'), applicationName() + (running ? ' is running' : ' is not running'));
  updateCard({ running });
}

export function checkAppStatus() {
  if (!hasApi('check_app_running')) return Promise.resolve();
  return callApi('check_app_running').then(onAppStatus, (error) => {
    console.log('check_app_running failed', error);
  });
}
