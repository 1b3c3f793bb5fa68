// The release channel choice, the beta channel's admin key, and the versions shown on the main
// card: the installed one (from get_system_info) and the selected channel's available one (from
// fetch_available_versions).
import { callApi, hasApi } from './bridge.js';
import { NO_VALUE, byId, setShown } from './dom.js';
import { showError } from './messages.js';
import { remember, remembered } from './page-state.js';
import { updateCard } from './app-card.js';
import { setLoaderVersions } from './loader.js';

let selectedChannel = 'stable';
// The admin key field is shown: exactly when beta is selected.
let adminKeyRequired = false;
// The `versions` object of the last successful fetch_available_versions reply.
let availableVersions = null;
// '' until known; an application that was never installed has none.
let installedVersion = '';
// The application the sidebar chose; replies about another one (answered before the native
// side switched) are not shown as this one's.
let selectedApplication = '';
// How often the offered versions are asked again while the window is open, and how close
// together two window focus events may ask.
const VERSIONS_REFRESH_MS = 5 * 60 * 1000;
const FOCUS_REFRESH_GAP_MS = 15 * 1000;
let lastVersionsAsk = 0;

export function setSelectedApplication(appId) {
  if (appId === selectedApplication) return;
  selectedApplication = appId;
  // Nothing known about the new one yet: the old one's versions must not stand for it.
  availableVersions = null;
  installedVersion = '';
  for (const id of ['installedVersion', 'availableVersion']) {
    const element = byId(id);
    if (element) element.textContent = NO_VALUE;
  }
  updateCard({ installed: '', available: '' });
  setLoaderVersions({ installed: '' });
}

function aboutAnotherApplication(reply) {
  return !!(reply && reply.app_id && selectedApplication && reply.app_id !== selectedApplication);
}

export function currentChannel() {
  return selectedChannel;
}

export function selectChannel(channel) {
  selectedChannel = channel === 'beta' ? 'beta' : 'stable';
  adminKeyRequired = selectedChannel === 'beta';
  const radio = byId(selectedChannel === 'beta' ? 'channelBeta' : 'channelStable');
  if (radio) radio.checked = true;
  setShown(byId('adminKeyGroup'), adminKeyRequired);
  const adminKey = byId('adminKey');
  if (!adminKeyRequired && adminKey) adminKey.value = '';
  setShown(byId('channelHintStable'), selectedChannel === 'stable');
  setShown(byId('channelHintBeta'), selectedChannel === 'beta');
  remember('selectedChannel', selectedChannel);
  refreshAvailableVersion();
}

export function restoreChannel() {
  const stored = remembered('selectedChannel');
  if (stored === 'beta' || stored === 'stable') selectChannel(stored);
}

function channelInfo(channel) {
  return availableVersions && availableVersions[channel] ? availableVersions[channel] : null;
}

function channelAvailable(channel) {
  const info = channelInfo(channel);
  return !!info && !!info.available;
}

function updateChannelChoice() {
  const stableOk = channelAvailable('stable');
  const betaOk = channelAvailable('beta');
  if (!stableOk && !betaOk) {
    showError('No versions available. Please contact support.');
    return;
  }
  const stableRadio = byId('channelStable');
  const betaRadio = byId('channelBeta');
  if (stableRadio) stableRadio.disabled = !stableOk;
  if (betaRadio) betaRadio.disabled = !betaOk;
  const stableHint = byId('channelHintStable');
  if (stableHint) stableHint.textContent = stableOk ? 'Stable v' + channelInfo('stable').version : 'Stable version unavailable';
  const betaHint = byId('channelHintBeta');
  if (betaHint) {
    const beta = channelInfo('beta');
    betaHint.textContent = betaOk
      ? 'Beta v' + beta.version + (beta.requires_admin_password === true ? ' (requires the admin key)' : '')
      : 'Beta version unavailable';
  }
  refreshAvailableVersion();
  if (selectedChannel === 'beta' && !betaOk && stableOk) {
    selectChannel('stable');
  } else if (selectedChannel === 'stable' && !stableOk && betaOk) {
    selectChannel('beta');
  }
}

// The selected channel's version beside the installed one; plain text equality says whether an
// update is waiting.
function refreshAvailableVersion() {
  const display = byId('availableVersion');
  if (!display) return;
  const info = channelInfo(selectedChannel);
  const available = info && info.available && info.version ? String(info.version) : NO_VALUE;
  updateCard({ available: available === NO_VALUE ? '' : available });
  display.textContent = available;
  display.classList.remove('update-available');
  display.removeAttribute('title');
  if (!installedVersion || available === NO_VALUE) return;
  if (installedVersion !== available) {
    display.classList.add('update-available');
    display.title = 'Update available!';
  } else {
    display.title = "You're up to date";
  }
}

export function loadAvailableVersions() {
  lastVersionsAsk = Date.now();
  return callApi('fetch_available_versions').then((reply) => {
    if (aboutAnotherApplication(reply)) return;
    if (reply && reply.success && reply.versions) {
      availableVersions = reply.versions;
      updateChannelChoice();
    } else {
      console.log('fetch_available_versions gave no versions', reply);
    }
  }, (error) => {
    console.error('fetch_available_versions failed', error);
  });
}

export function loadSystemInfo() {
  return callApi('get_system_info').then((reply) => {
    if (!reply) return;
    if (reply.launcher_version) showLauncherVersion(String(reply.launcher_version));
    if (aboutAnotherApplication(reply)) return;
    const version = reply.version ? String(reply.version) : '';
    // "0.0.0" is the configured placeholder of an application that was never installed.
    installedVersion = version === '0.0.0' ? '' : version;
    setLoaderVersions({ installed: installedVersion });
    updateCard({ installed: installedVersion });
    const installed = byId('installedVersion');
    if (installed) installed.textContent = installedVersion || NO_VALUE;
    const buildInfo = byId('buildInfo');
    if (buildInfo && reply.build) buildInfo.textContent = String(reply.build);
    refreshAvailableVersion();
  }, (error) => {
    console.error('get_system_info failed', error);
  });
}

// Installed and offered versions belong to the active application and change with an update.
export function refreshVersions() {
  loadSystemInfo();
  loadAvailableVersions();
}

export function showLauncherVersion(version) {
  const element = byId('launcherVersion');
  if (element && version) element.textContent = 'Tavrin Launcher ' + version;
}

// A version published while the window is open shows without a press: the offered versions are
// asked again when the window gets the focus and every few minutes. Only the one read-only
// question is asked, so an idle launcher writes nothing.
export function watchAvailableVersions() {
  setInterval(loadAvailableVersions, VERSIONS_REFRESH_MS);
  window.addEventListener('focus', () => {
    if (Date.now() - lastVersionsAsk >= FOCUS_REFRESH_GAP_MS) loadAvailableVersions();
  });
}

function adminKeyText() {
  const input = byId('adminKey');
  return input ? input.value.trim() : '';
}

// Resolves to the reply ({ success, message }); a failed call counts as a refusal.
export function verifyAdminPassword() {
  if (!hasApi('verify_admin_password')) return Promise.resolve({ success: true });
  return callApi('verify_admin_password', { channel: selectedChannel, admin_password: adminKeyText() }).then(
    (reply) => reply || { success: false },
    () => ({ success: false, unchecked: true, message: 'The admin key could not be checked. Please try again.' }));
}

// What set_channel is told at the start of a launch.
export function channelParams() {
  return { channel: selectedChannel, admin_key: adminKeyRequired ? adminKeyText() : null };
}

export function wireChannelChoice(onEnter) {
  for (const id of ['channelStable', 'channelBeta']) {
    const radio = byId(id);
    if (radio) radio.addEventListener('change', () => { if (radio.checked) selectChannel(radio.value); });
  }
  const adminKey = byId('adminKey');
  if (adminKey) adminKey.addEventListener('keydown', (event) => { if (event.key === 'Enter') onEnter(); });
}

