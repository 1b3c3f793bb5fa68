// Tavrin Launcher page script.
// Talks to the native side only through window.pywebview.api (every call returns a promise that
// rejects with an empty object when the native side fails); the native side calls back through
// the globals updateProgress, onUpdateComplete and addDebugLog.

/* ---------- page state ---------- */
var selectedChannel = 'stable';
var currentBot = 'game2-trading';
var availableVersions = null;
var installedVersion = '';
var appInitialized = false;
var appStatusCheckInterval = null;

var COMMUNITY_INVITE_URL = 'https://discord.gg/tavrin';
var DEBUG_LOG_LIMIT = 1500;
var STATUS_POLL_MS = 3000;
var MANUAL_DRAG_INTERVAL_MS = 5;
var NO_VERSION = '\u2014';

var errorHideTimer = null;

/* ---------- small helpers ---------- */
function $(id) { return document.getElementById(id); }

function show(el, display) { if (el) el.style.display = display || ''; }
function hide(el) { if (el) el.style.display = 'none'; }
function isShown(el) { return !!el && el.style.display !== 'none'; }

// Rewriting a text, even with the same words, repaints the window; the status poll would
// cost the browser a frame every few seconds while nothing changes.
function setTextIfChanged(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}

function whenDocumentReady(fn) {
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', fn, { once: true });
  } else {
    fn();
  }
}

// The page's remembered choices live with the launcher (the page itself has no storage that
// survives a restart: its data: origin is opaque), read once at start and written through.
// Opened in an ordinary browser, the page falls back to local storage.
var pageState = {};

function loadPageState() {
  if (!hasApi('load_page_state')) {
    try {
      ['selectedChannel', 'sidebarCollapsed'].forEach(function (key) {
        var value = window.localStorage.getItem(key);
        if (value !== null) pageState[key] = value;
      });
    } catch (e) { /* no storage: nothing remembered */ }
    return Promise.resolve();
  }
  return callApi('load_page_state').then(function (reply) {
    if (reply && reply.success && reply.state && typeof reply.state === 'object') pageState = reply.state;
  }, function (error) {
    console.log('load_page_state failed', error);
  });
}

function storageGet(key) {
  return Object.prototype.hasOwnProperty.call(pageState, key) ? String(pageState[key]) : null;
}

function storageSet(key, value) {
  pageState[key] = value;
  if (!hasApi('save_page_state')) {
    try { window.localStorage.setItem(key, value); } catch (e) { /* not remembered */ }
    return;
  }
  var change = {};
  change[key] = value;
  callApi('save_page_state', change).catch(function (error) { console.log('save_page_state failed', error); });
}

/* ---------- bridge access ---------- */
function apiObject() {
  var bridge = window.pywebview;
  return bridge && bridge.api ? bridge.api : null;
}

function hasApi(name) {
  var api = apiObject();
  return !!api && typeof api[name] === 'function';
}

// Calls a native operation. A missing operation resolves to undefined (the call is skipped);
// a failed one rejects, exactly as the bridge does.
function callApi(name, params) {
  if (!hasApi(name)) {
    return Promise.resolve(undefined);
  }
  try {
    var result = params === undefined ? apiObject()[name]() : apiObject()[name](params);
    return Promise.resolve(result);
  } catch (e) {
    return Promise.reject(e || {});
  }
}

/* ---------- debug panels ---------- */
var DEBUG_PANELS = [
  { container: 'debugLogContainer', log: 'debugLog', count: 'debugLogCount' },
  { container: 'debugLogMainContainer', log: 'debugLogMain', count: 'debugLogMainCount' }
];

function addDebugLog(message) {
  var text = String(message);
  console.log('[debug] ' + text);
  var stamp = '[' + new Date().toLocaleTimeString() + '] ';
  DEBUG_PANELS.forEach(function (panel) {
    var container = $(panel.container);
    var log = $(panel.log);
    if (!container || !log) return;
    show(container);
    var entry = document.createElement('div');
    entry.className = 'debug-entry' + debugEntryTone(text);
    entry.textContent = stamp + text;
    log.appendChild(entry);
    while (log.childElementCount > DEBUG_LOG_LIMIT) {
      log.removeChild(log.firstElementChild);
    }
    if (!container.classList.contains('collapsed')) {
      log.scrollTop = log.scrollHeight;
    }
    var counter = $(panel.count);
    if (counter) counter.textContent = String(log.childElementCount);
  });
}

function debugEntryTone(text) {
  var lower = text.toLowerCase();
  if (lower.indexOf('error') !== -1 || lower.indexOf('fail') !== -1) return ' is-error';
  if (lower.indexOf('warn') !== -1) return ' is-warn';
  if (lower.indexOf('success') !== -1 || lower.indexOf('complete') !== -1) return ' is-ok';
  return '';
}

function toggleDebugPanel(button) {
  var container = $(button.getAttribute('data-panel'));
  if (!container) return;
  var collapsed = container.classList.toggle('collapsed');
  button.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
  button.setAttribute('aria-label', collapsed ? 'Expand debug log' : 'Collapse debug log');
  if (!collapsed) {
    var log = container.querySelector('.debug-log');
    if (log) log.scrollTop = log.scrollHeight;
  }
}

function copyDebugLog(button) {
  var log = $(button.getAttribute('data-log'));
  if (!log) return;
  var lines = Array.prototype.map.call(log.children, function (entry) { return entry.textContent; });
  copyText(lines.join('\n')).then(function () {
    flashCopied(button);
  }, function () {
    showNotification('Could not copy the debug log', 'error');
  });
}

function flashCopied(button) {
  if (button.__restoreTimer) clearTimeout(button.__restoreTimer);
  if (!button.__original) button.__original = button.innerHTML;
  button.innerHTML = '<svg><use href="#i-check"/></svg><span>Done</span>';
  button.classList.add('done');
  button.__restoreTimer = setTimeout(function () {
    button.innerHTML = button.__original;
    button.classList.remove('done');
    button.__restoreTimer = null;
  }, 2000);
}

// Copies through the clipboard interface, or a hidden text area where that is missing.
function copyText(text) {
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    return navigator.clipboard.writeText(text).catch(function () { return copyWithTextArea(text); });
  }
  return copyWithTextArea(text);
}

function copyWithTextArea(text) {
  return new Promise(function (resolve, reject) {
    var area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    area.style.left = '-9999px';
    document.body.appendChild(area);
    area.select();
    var ok = false;
    try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
    document.body.removeChild(area);
    if (ok) resolve(); else reject(new Error('copy refused'));
  });
}

/* ---------- messages ---------- */
function showError(message) {
  var banner = $('errorMessage');
  if (!banner) return;
  banner.textContent = message;
  banner.classList.remove('shake');
  void banner.offsetWidth; // restart the shake when a second error arrives
  banner.classList.add('show', 'shake');
  if (errorHideTimer) clearTimeout(errorHideTimer);
  errorHideTimer = setTimeout(function () {
    banner.classList.remove('show', 'shake');
    errorHideTimer = null;
  }, 5000);
}

function showNotification(message, type) {
  var stack = $('toastStack');
  if (!stack) return;
  var toast = document.createElement('div');
  var kind = type === 'success' || type === 'error' ? type : 'info';
  toast.className = 'toast toast-' + kind;
  toast.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  var icon = document.createElement('span');
  icon.className = 'toast-icon';
  icon.textContent = kind === 'success' ? '\u2713' : kind === 'error' ? '\u2717' : '\u2139';
  var text = document.createElement('span');
  text.className = 'toast-text';
  text.textContent = message;
  toast.appendChild(icon);
  toast.appendChild(text);
  stack.appendChild(toast);
  setTimeout(function () { toast.classList.add('show'); }, 10);
  setTimeout(function () {
    toast.classList.remove('show');
    toast.classList.add('hide');
    setTimeout(function () { if (toast.parentNode) toast.parentNode.removeChild(toast); }, 300);
  }, 3000);
}

/* ---------- sidebar ---------- */
function sidebars() {
  return [$('sidebar'), $('sidebarLoader')].filter(Boolean);
}

function setSidebarCollapsed(collapsed) {
  sidebars().forEach(function (bar) {
    bar.classList.toggle('collapsed', collapsed);
    var toggle = bar.querySelector('.sidebar-toggle');
    if (toggle) {
      toggle.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
      toggle.setAttribute('aria-label', collapsed ? 'Expand sidebar' : 'Collapse sidebar');
      toggle.setAttribute('title', collapsed ? 'Expand sidebar' : 'Collapse sidebar');
    }
  });
}

function toggleSidebar(bar) {
  var collapsed = !bar.classList.contains('collapsed');
  // Both screens show the same sidebar, so they collapse together.
  setSidebarCollapsed(collapsed);
  storageSet('sidebarCollapsed', collapsed ? 'true' : 'false');
}

function restoreSidebarState() {
  if (storageGet('sidebarCollapsed') === 'true') setSidebarCollapsed(true);
}

function setGroupOpen(gameKey, open) {
  sidebars().forEach(function (bar) {
    bar.querySelectorAll('.game-group').forEach(function (group) {
      group.classList.remove('active');
      group.setAttribute('aria-expanded', 'false');
    });
    bar.querySelectorAll('.bot-list').forEach(function (list) { list.hidden = true; });
    if (!open) return;
    var group = bar.querySelector('.game-group[data-game="' + gameKey + '"]');
    var list = bar.querySelector('.bot-list[data-parent="' + gameKey + '"]');
    if (group) {
      group.classList.add('active');
      group.setAttribute('aria-expanded', 'true');
    }
    if (list) list.hidden = false;
  });
}

function toggleGameGroup(group) {
  setGroupOpen(group.getAttribute('data-game'), !group.classList.contains('active'));
}

// Replaces every group by a clone before listening, so repeated set-up never doubles handlers.
function attachGameGroupHandlers() {
  sidebars().forEach(function (bar) {
    bar.querySelectorAll('.game-group').forEach(function (group) {
      var fresh = group.cloneNode(true);
      group.parentNode.replaceChild(fresh, group);
      fresh.addEventListener('click', function () { toggleGameGroup(fresh); });
      fresh.addEventListener('keydown', function (event) {
        if (event.key === 'Enter' || event.key === ' ') {
          event.preventDefault();
          toggleGameGroup(fresh);
        }
      });
    });
  });
}

function selectBot(item) {
  currentBot = item.getAttribute('data-bot');
  sidebars().forEach(function (bar) {
    bar.querySelectorAll('.bot-item').forEach(function (other) {
      other.classList.toggle('active', other.getAttribute('data-bot') === currentBot);
    });
  });
  var appId = item.getAttribute('data-app');
  callApi('set_active_application', appId).then(function (reply) {
    console.log('set_active_application(' + appId + '):', reply);
    if (reply && reply.success === false) {
      showError('Could not switch the application: ' + (reply.error || 'the choice could not be saved'));
    } else if (reply && reply.old_app_id !== undefined && reply.old_app_id !== appId) {
      // Installed and offered versions belong to the application: show the new one's.
      refreshVersions();
    }
  }, function (error) {
    console.error('set_active_application(' + appId + ') failed', error);
  });
  show($('appCard'));
}

/* ---------- channel choice ---------- */
function applyChannelChange() {
  var beta = $('channelBeta');
  var adminGroup = $('adminKeyGroup');
  var adminKey = $('adminKey');
  if (beta && beta.checked) {
    selectedChannel = 'beta';
    show(adminGroup);
  } else {
    selectedChannel = 'stable';
    hide(adminGroup);
    if (adminKey) adminKey.value = '';
  }
  if (selectedChannel === 'beta') {
    hide($('channelHintStable'));
    show($('channelHintBeta'));
  } else {
    show($('channelHintStable'));
    hide($('channelHintBeta'));
  }
  storageSet('selectedChannel', selectedChannel);
  refreshAvailableVersion();
}

function selectChannel(channel) {
  var radio = $(channel === 'beta' ? 'channelBeta' : 'channelStable');
  if (radio) radio.checked = true;
  applyChannelChange();
}

function channelInfo(channel) {
  return availableVersions && availableVersions[channel] ? availableVersions[channel] : null;
}

function channelAvailable(channel) {
  var info = channelInfo(channel);
  return !!info && !!info.available;
}

function updateChannelChoice() {
  var stableOk = channelAvailable('stable');
  var betaOk = channelAvailable('beta');
  if (!stableOk && !betaOk) {
    showError('No versions available. Please contact support.');
    return;
  }
  var stableRadio = $('channelStable');
  var betaRadio = $('channelBeta');
  var stableHint = $('channelHintStable');
  var betaHint = $('channelHintBeta');
  if (stableRadio) stableRadio.disabled = !stableOk;
  if (betaRadio) betaRadio.disabled = !betaOk;
  if (stableHint) {
    stableHint.textContent = stableOk ? 'Stable v' + channelInfo('stable').version : 'Stable version unavailable';
  }
  if (betaHint) {
    var beta = channelInfo('beta');
    betaHint.textContent = betaOk
      ? 'Beta v' + beta.version + (beta.requires_admin_password === true ? ' (requires admin password)' : '')
      : 'Beta version unavailable';
  }
  refreshAvailableVersion();
  if (selectedChannel === 'beta' && !betaOk && stableOk) {
    selectChannel('stable');
  } else if (selectedChannel === 'stable' && !stableOk && betaOk) {
    selectChannel('beta');
  }
}

function refreshAvailableVersion() {
  var element = $('availableVersion');
  if (!element) return;
  var info = channelInfo(selectedChannel);
  var available = info && info.available && info.version ? String(info.version) : NO_VERSION;
  element.textContent = available;
  element.classList.remove('update-available');
  element.removeAttribute('title');
  if (!installedVersion || available === NO_VERSION) return;
  if (installedVersion !== available) {
    element.classList.add('update-available');
    element.title = 'Update available!';
  } else {
    element.title = "You're up to date";
  }
}

function restoreChannel() {
  var stored = storageGet('selectedChannel');
  if (stored === 'beta' || stored === 'stable') selectChannel(stored);
}

function loadAvailableVersions() {
  return callApi('fetch_available_versions').then(function (reply) {
    if (reply && reply.success && reply.versions) {
      availableVersions = reply.versions;
      updateChannelChoice();
    } else {
      console.log('fetch_available_versions gave no versions', reply);
    }
  }, function (error) {
    console.error('fetch_available_versions failed', error);
  });
}

function loadSystemInfo() {
  return callApi('get_system_info').then(function (reply) {
    if (!reply) return;
    var version = reply.version ? String(reply.version) : '';
    // "0.0.0" is the configured placeholder of an application that was never installed.
    installedVersion = version === '0.0.0' ? '' : version;
    var versionInfo = $('versionInfo');
    if (versionInfo) versionInfo.textContent = installedVersion || NO_VERSION;
    var installed = $('installedVersion');
    if (installed) installed.textContent = installedVersion || NO_VERSION;
    var buildInfo = $('buildInfo');
    if (buildInfo && reply.build) buildInfo.textContent = String(reply.build);
    refreshAvailableVersion();
  }, function (error) {
    console.error('get_system_info failed', error);
  });
}

/* ---------- status monitor ---------- */
function checkAppStatus() {
  if (!hasApi('check_app_running')) return Promise.resolve();
  return callApi('check_app_running').then(function (reply) {
    var indicator = $('appStatusIndicator');
    var text = $('appStatusText');
    var running = !!(reply && reply.running);
    if (indicator) {
      indicator.classList.toggle('running', running);
      indicator.classList.toggle('stopped', !running);
    }
    if (text) {
      setTextIfChanged(text, running
        ? 'Application is running' + (reply.name ? ': ' + reply.name : '')
        : 'Application is not running');
    }
    if (isShown($('launchControls'))) {
      show(indicator);
      show($('versionInfoDisplay'));
    }
  }, function (error) {
    console.log('check_app_running failed', error);
  });
}

function startStatusMonitor() {
  if (appStatusCheckInterval) clearInterval(appStatusCheckInterval);
  checkAppStatus();
  appStatusCheckInterval = setInterval(checkAppStatus, STATUS_POLL_MS);
}

/* ---------- the loader ---------- */
// One run of the loader is one state object, rendered whole by renderLoader(). Phases:
//   idle        the main card is shown
//   starting    Launch pressed: fading to the loader, checking that the application is not running
//   checking | downloading | verifying | installing   reported by the native side
//   launching   the application is ready; launch_app is under way
//   done        started (or brought forward); the user can go back to the main card
//   failed      the run did not end with the application ready; why, and what happened next
var loader = {
  phase: 'idle',
  percent: 0,
  status: 'Ready',
  speed: null,    // the download rate while downloading, else null
  message: '',    // the failure's reason, in the user's words
  next: '',       // what happened after a failure ("Started the installed version 1.0.0")
  canRetry: false,
  cancelling: false,
  findings: null  // a file check that found damage: { files, missing, changed, extra }
};

// The phases in which the native side can still stop the run.
var CANCELLABLE_PHASES = { checking: true, downloading: true, verifying: true, installing: true };

var BUSY_PHASES = { starting: true, checking: true, downloading: true, verifying: true, installing: true, launching: true };

function loaderBusy() { return !!BUSY_PHASES[loader.phase]; }

function setLoader(changes) {
  Object.keys(changes).forEach(function (key) { loader[key] = changes[key]; });
  renderLoader();
}

function renderLoader() {
  var value = Number(loader.percent);
  if (!isFinite(value)) value = 0;
  var width = Math.max(0, Math.min(100, value));
  var fill = $('progressFill');
  if (fill) {
    fill.style.width = width + '%';
    fill.classList.toggle('complete', width >= 100 && loader.phase !== 'failed');
    fill.classList.toggle('failed', loader.phase === 'failed');
    var track = fill.parentNode;
    if (track && track.setAttribute) track.setAttribute('aria-valuenow', String(width));
  }
  var percentText = $('progressPercent');
  if (percentText) percentText.textContent = value + '%';
  var statusText = $('progressStatus');
  if (statusText) {
    statusText.textContent = loader.status;
    statusText.classList.toggle('is-error', loader.phase === 'failed');
  }
  var row = $('speedRow');
  var speedText = $('speedValue');
  if (loader.speed !== null) {
    if (speedText) speedText.textContent = formatSpeed(loader.speed);
    show(row);
  } else {
    hide(row);
  }
  var message = $('loaderMessage');
  if (message) {
    var lines = [loader.message, loader.next].filter(Boolean);
    message.textContent = lines.join('\n');
    if (lines.length) show(message); else hide(message);
  }
  var ended = loader.phase === 'done' || loader.phase === 'failed';
  var screen = $('loaderScreen');
  if (screen) screen.classList.toggle('settled', ended || loader.phase === 'idle');
  if (ended) show($('closeLoaderBtn')); else hide($('closeLoaderBtn'));
  if (ended && loader.canRetry) show($('retryLoaderBtn')); else hide($('retryLoaderBtn'));
  if (CANCELLABLE_PHASES[loader.phase] && !loader.cancelling && hasApi('cancel_update')) show($('cancelUpdateBtn'));
  else hide($('cancelUpdateBtn'));
  var findings = loader.phase === 'done' ? loader.findings : null;
  renderFindings($('verifyResult'), findings);
  if (findings && hasApi('repair_installation')) show($('repairBtn')); else hide($('repairBtn'));
}

function cancelUpdate() {
  if (!CANCELLABLE_PHASES[loader.phase] || loader.cancelling) return Promise.resolve();
  setLoader({ cancelling: true, status: 'Cancelling...', speed: null });
  return callApi('cancel_update').then(function (reply) {
    // Nothing was running any more: the run's own end notice is on its way.
    if (!reply || !reply.success) console.log('cancel_update: nothing to cancel', reply);
  }, function (error) {
    console.error('cancel_update failed', error);
    setLoader({ cancelling: false });
  });
}

function adminKeyText() {
  var input = $('adminKey');
  return input ? input.value.trim() : '';
}

function verifyAdminPassword() {
  var params = { channel: selectedChannel, admin_password: adminKeyText() };
  if (!hasApi('verify_admin_password')) return Promise.resolve({ success: true });
  return callApi('verify_admin_password', params).then(function (reply) {
    return reply || { success: false };
  }, function () {
    return { success: false, message: 'Failed to verify admin password. Please try again.' };
  });
}

function delay(ms) {
  return new Promise(function (resolve) { setTimeout(resolve, ms); });
}

// A second press while a run is under way would start a second run.
function launchApplication() {
  if (loaderBusy()) return Promise.resolve();
  return runLaunch().catch(function (error) {
    console.error('launch failed', error);
    failRun({ message: 'The launch could not be started.', can_launch: false });
  });
}

function runLaunch() {
  setLoader({ phase: 'starting' });
  var verification = selectedChannel === 'beta' ? verifyAdminPassword() : Promise.resolve({ success: true });
  return verification.then(function (reply) {
    if (!reply.success) {
      setLoader({ phase: 'idle' });
      showError(reply.message || 'Invalid admin password');
      return false;
    }
    var badge = $('channelBadge');
    if (badge) {
      badge.textContent = selectedChannel === 'beta' ? 'Beta' : 'Stable';
      badge.className = 'channel-badge ' + selectedChannel;
    }
    var params = { channel: selectedChannel, admin_key: isShown($('adminKeyGroup')) ? adminKeyText() : null };
    return callApi('set_channel', params).catch(function (error) {
      console.log('set_channel failed (ignored)', error);
    }).then(function () { return true; });
  }).then(function (proceed) {
    if (!proceed) return;
    hideSuccessOverlay();
    var main = $('mainScreen');
    if (main) main.classList.add('fading');
    return delay(500).then(function () {
      hide(main);
      if (main) main.classList.remove('fading');
      setLoader({ phase: 'starting', percent: 0, status: 'Initializing...', speed: null, message: '', next: '',
                  canRetry: false, cancelling: false });
      show($('loaderScreen'));
      return delay(500);
    }).then(startUpdateRun);
  });
}

function startUpdateRun() {
  // Only the run being started may start the update: never a second one beside it.
  if (loader.phase !== 'starting') return Promise.resolve();
  var check = hasApi('check_app_running')
    ? callApi('check_app_running').catch(function (error) {
        console.log('check_app_running failed before the update (ignored)', error);
        return null;
      })
    : Promise.resolve(null);
  return check.then(function (reply) {
    if (reply && reply.running) {
      // Pressing Launch while the application runs brings its window forward: launch_app
      // focuses it and answers "already running".
      setLoader({ status: 'Application is already running' });
      launchInstalled({ afterFailure: false });
      return;
    }
    setLoader({ phase: 'checking', status: 'Checking for updates...' });
    if (!hasApi('start_update')) {
      failRun({ message: 'The launcher cannot update from this page.', can_launch: false });
      return;
    }
    return callApi('start_update').then(function (started) {
      if (!started || !started.started) {
        failRun({ message: 'Another update is already running.', can_launch: false });
      }
    }, function (error) {
      console.error('start_update failed', error);
      failRun({ message: 'The update could not be started.', can_launch: false });
    });
  });
}

/* ---------- what the native side tells the page ---------- */
function formatSpeed(bytesPerSecond) {
  if (typeof bytesPerSecond !== 'number' || !isFinite(bytesPerSecond) || bytesPerSecond <= 0) return NO_VERSION;
  var units = ['B/s', 'KB/s', 'MB/s', 'GB/s', 'TB/s'];
  var value = bytesPerSecond;
  var unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  var decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return value.toFixed(decimals) + ' ' + units[unit];
}

// The loader phases a progress report can name; the native side says which one it is in.
var PROGRESS_PHASES = { checking: true, downloading: true, verifying: true, installing: true };

function updateProgress(percent, status, speed_bps, reportedPhase) {
  var value = Number(percent);
  if (!isFinite(value)) value = 0;
  var statusString = status === undefined || status === null ? '' : String(status);
  // A report without a phase of its own leaves the loader in the one it is in.
  var phase = PROGRESS_PHASES[reportedPhase] ? reportedPhase : loader.phase;
  // The native side smooths the rate; a report without one keeps the last figure.
  var speed = phase === 'downloading' ? loader.speed : null;
  if (phase === 'downloading' && typeof speed_bps === 'number' && isFinite(speed_bps) && speed_bps > 0) speed = speed_bps;
  // A late report of a run that has ended changes nothing: its outcome stays on screen.
  if (loader.phase === 'failed' || loader.phase === 'done') return;
  var changes = { percent: value, status: loader.cancelling ? 'Cancelling...' : statusString,
                  speed: loader.cancelling ? null : speed };
  if (loaderBusy()) changes.phase = phase;
  setLoader(changes);
}

function onUpdateComplete() {
  // A completion always starts a launch of its own, whatever the loader showed before.
  setLoader({ phase: 'launching', percent: 100, status: 'Starting the application...', speed: null, message: '',
              next: '', canRetry: false });
  setTimeout(function () { launchInstalled({ afterFailure: false }); }, 500);
}

// details: { reason, message, installed_version, can_launch }
function onUpdateFailed(details) {
  var d = details || {};
  if (d.reason === 'cancelled') {
    // The user asked for it: back to the main card, with what became of the update.
    closeLoader();
    showNotification(String(d.message || 'Update cancelled'), 'info');
    refreshVersions();
    return;
  }
  failRun(d);
}

function failRun(details) {
  var version = details.installed_version ? String(details.installed_version) : '';
  setLoader({ phase: 'failed', status: 'Update failed', speed: null,
              message: String(details.message || 'The update failed.'),
              next: details.can_launch ? 'Starting the installed version' + (version ? ' ' + version : '') + '...' : '',
              canRetry: !details.can_launch });
  refreshVersions();
  if (details.can_launch) launchInstalled({ afterFailure: true, version: version });
}

// Starts what is installed. After a failed update (options.afterFailure) the result is told as
// what happened next, never as a success.
function launchInstalled(options) {
  var failedRun = !!options.afterFailure;
  var afterFailure = options.version || '';
  if (!failedRun) setLoader({ phase: 'launching', status: 'Starting the application...', speed: null });
  if (!hasApi('launch_app')) {
    setLoader(failedRun ? { next: 'Nothing was started.', canRetry: true }
                        : { phase: 'failed', status: 'Launch failed', message: 'The launcher cannot start applications from this page.', canRetry: true });
    return Promise.resolve();
  }
  return callApi('launch_app').then(function (reply) {
    var started = !!(reply && reply.success);
    var already = started && String(reply.message || '').toLowerCase().indexOf('already running') !== -1;
    var version = reply && reply.version ? String(reply.version) : (afterFailure || '');
    if (failedRun) {
      setLoader({
        next: !started ? 'The installed version could not be started: ' + String((reply && reply.error) || 'unknown error')
            : already ? 'The installed version' + (version ? ' ' + version : '') + ' is already running and was brought forward.'
            : 'Started the installed version' + (version ? ' ' + version : '') + '.',
        canRetry: !started
      });
    } else if (started) {
      setLoader({ phase: 'done', percent: 100, status: already ? 'Application is already running' : 'Application started' });
      if (already) {
        showSuccessOverlay('Already Running', 'Application is already running and has been brought to foreground');
      } else {
        showSuccessOverlay('Success!', 'Application launched successfully!');
      }
    } else {
      console.error('launch_app failed', reply);
      setLoader({ phase: 'failed', status: 'Launch failed', speed: null,
                  message: String((reply && reply.error) || 'The application could not be started.'), canRetry: true });
    }
    refreshVersions();
  }, function (error) {
    console.error('launch_app failed', error);
    if (failedRun) setLoader({ next: 'The installed version could not be started.', canRetry: true });
    else setLoader({ phase: 'failed', status: 'Launch failed', message: 'The application could not be started.', canRetry: true });
  });
}

function refreshVersions() {
  loadSystemInfo();
  loadAvailableVersions();
}

// Back to the main card, from any ended run.
function closeLoader() {
  hideSuccessOverlay();
  hide($('loaderScreen'));
  var main = $('mainScreen');
  if (main) {
    main.classList.remove('fading');
    main.style.opacity = '1';
    show(main);
  }
  show($('launchControls'));
  setLoader({ phase: 'idle', percent: 0, status: 'Ready', speed: null, message: '', next: '', canRetry: false,
              cancelling: false, findings: null });
}

function retryLaunch() {
  if (loaderBusy()) return;
  setLoader({ phase: 'starting', percent: 0, status: 'Initializing...', speed: null, message: '', next: '',
              canRetry: false, cancelling: false });
  delay(300).then(startUpdateRun);
}

/* ---------- verify and repair ---------- */
// Both run in the loader like an update: the native side reports through updateProgress, and
// cancel_update stops them. Their outcome stays on the loader card until the user goes back.
var FINDINGS_SHOWN = 40;

function verifyFiles() {
  if (loaderBusy()) return Promise.resolve();
  return startFileRun('verify_installation', 'Verifying files...');
}

function repairFiles() {
  if (loaderBusy()) return Promise.resolve();
  return startFileRun('repair_installation', 'Verifying files...');
}

function startFileRun(name, status) {
  hideSuccessOverlay();
  hide($('mainScreen'));
  show($('loaderScreen'));
  setLoader({ phase: 'verifying', percent: 0, status: status, speed: null, message: '', next: '', canRetry: false,
              cancelling: false, findings: null });
  return callApi(name).then(function (reply) {
    if (!reply || !reply.started) endFileRun({ message: 'Another update or check is already running.' }, 'Not started');
  }, function (error) {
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

function countOf(list) { return Array.isArray(list) ? list.length : 0; }

// report: { success, version, files, bytes, intact, missing, changed, extra } or { success: false, reason, message }
function onVerifyComplete(report) {
  var r = report || {};
  if (!r.success) {
    endFileRun(r, 'Verification failed');
    return;
  }
  var files = Number(r.files) || 0;
  if (r.intact) {
    setLoader({ phase: 'done', percent: 100, speed: null, findings: null, status: 'All ' + files + ' files are intact',
                message: r.version ? 'Version ' + r.version + ' is installed exactly as published.' : '' });
    return;
  }
  var parts = [];
  if (countOf(r.missing)) parts.push(countOf(r.missing) + ' missing');
  if (countOf(r.changed)) parts.push(countOf(r.changed) + ' changed');
  if (countOf(r.extra)) parts.push(countOf(r.extra) + ' extra');
  var damaged = countOf(r.missing) + countOf(r.changed);
  setLoader({ phase: 'done', percent: 100, speed: null, findings: r, status: 'Found ' + parts.join(', '),
              message: damaged ? 'Repair fetches only the damaged files; the other ' + (files - damaged) + ' stay as they are.'
                               : 'Every file of the build is intact. Repair removes what the build does not hold.' });
}

// result: { success, repaired, version, updated, restored, removed, message } or { success: false, reason, message }
function onRepairComplete(result) {
  var r = result || {};
  if (!r.success) {
    endFileRun(r, 'Repair failed');
    return;
  }
  setLoader({ phase: 'done', percent: 100, speed: null, findings: null,
              status: r.repaired ? 'Repair complete' : 'Nothing to repair', message: String(r.message || '') });
  refreshVersions();
}

// The lists of a check, as text (names come from the disk).
function renderFindings(box, findings) {
  if (!box) return;
  box.textContent = '';
  if (!findings) {
    hide(box);
    return;
  }
  [['missing', 'Missing'], ['changed', 'Changed'], ['extra', 'Not part of the build']].forEach(function (group) {
    var names = Array.isArray(findings[group[0]]) ? findings[group[0]] : [];
    if (!names.length) return;
    var section = document.createElement('div');
    section.className = 'verify-group ' + group[0];
    var title = document.createElement('div');
    title.className = 'verify-group-title';
    title.textContent = group[1] + ' (' + names.length + ')';
    section.appendChild(title);
    var list = document.createElement('ul');
    names.slice(0, FINDINGS_SHOWN).forEach(function (name) {
      var item = document.createElement('li');
      item.textContent = String(name);
      list.appendChild(item);
    });
    if (names.length > FINDINGS_SHOWN) {
      var more = document.createElement('li');
      more.textContent = 'and ' + (names.length - FINDINGS_SHOWN) + ' more';
      list.appendChild(more);
    }
    section.appendChild(list);
    box.appendChild(section);
  });
  show(box);
}

/* ---------- overlays ---------- */
function overlayShown(id) {
  var overlay = $(id);
  return !!overlay && overlay.classList.contains('show');
}

function setOverlay(id, visible) {
  var overlay = $(id);
  if (!overlay) return;
  overlay.classList.toggle('show', visible);
  overlay.setAttribute('aria-hidden', visible ? 'false' : 'true');
}

function showSuccessOverlay(title, text) {
  var titleEl = $('successTitle');
  var textEl = $('successText');
  if (titleEl) titleEl.textContent = title;
  if (textEl) textEl.textContent = text;
  setOverlay('successOverlay', true);
  var launchButton = $('launchTavrinBtn');
  if (launchButton) setTimeout(function () { launchButton.focus({ preventScroll: true }); }, 50);
}

function hideSuccessOverlay() { setOverlay('successOverlay', false); }

// The dialog closes onto the main card: the run it announced is over.
function dismissSuccessOverlay() {
  hideSuccessOverlay();
  if (loader.phase === 'done') closeLoader();
}

/* ---------- window buttons ---------- */
function windowCommand(name) {
  if (!hasApi(name)) {
    console.log(name + ' is not available');
    return;
  }
  callApi(name).catch(function (error) { console.error(name + ' failed', error); });
}

/* ---------- community link ---------- */
function openCommunity(event) {
  if (event) event.preventDefault();
  showNotification('Opening Discord server...', 'info');
  var call = hasApi('open_url')
    ? callApi('open_url', { url: COMMUNITY_INVITE_URL })
    : Promise.resolve({ success: false });
  return call.then(function (reply) { return !!(reply && reply.success); }, function () { return false; })
    .then(function (opened) {
      if (opened) {
        showNotification('Discord opened in browser', 'success');
        return;
      }
      return copyText(COMMUNITY_INVITE_URL).then(function () {
        window.alert('The browser could not be opened. The Discord invite link has been copied to your clipboard:\n' + COMMUNITY_INVITE_URL);
      }, function () {
        window.alert('The browser could not be opened. Please open this link yourself:\n' + COMMUNITY_INVITE_URL);
      });
    });
}

/* ---------- window drag ---------- */
function readWindowRect() {
  if (!hasApi('get_window_rect')) return Promise.resolve(null);
  return callApi('get_window_rect').then(function (rect) {
    return rect && rect.success ? rect : null;
  }, function () { return null; });
}

function setupWindowDrag() {
  var area = $('titlebarDrag');
  if (!area) {
    setTimeout(setupWindowDrag, 100);
    return;
  }
  var usePointer = typeof window.PointerEvent === 'function';
  var state = {
    pressed: false,
    manual: false,
    firstRect: null,
    pointerId: null,
    pointerX: 0,
    pointerY: 0,
    pressX: 0,
    pressY: 0,
    pressScreenX: 0,
    pressScreenY: 0,
    systemMove: false,
    startX: 0,
    startY: 0,
    windowLeft: 0,
    windowTop: 0,
    lastMoveAt: -Infinity
  };

  function onPress(event) {
    if (event.button !== 0 || !apiObject()) return;
    state.pressed = true;
    state.firstRect = null;
    state.pointerId = usePointer ? event.pointerId : null;
    state.pointerX = event.screenX;
    state.pointerY = event.screenY;
    state.pressX = Math.round(event.clientX);
    state.pressY = Math.round(event.clientY);
    state.pressScreenX = event.screenX;
    state.pressScreenY = event.screenY;
    state.systemMove = false;
    readWindowRect().then(function (rect) {
      state.firstRect = rect;
      return callApi('begin_drag', { x: state.pressX, y: state.pressY }).catch(function (error) {
        console.log('begin_drag failed', error);
      });
    }).then(function (reply) {
      // The system moves the window until the button comes up; the page keeps out of it. A
      // button released before the answer came (a busy machine) means nobody moved the
      // window yet: it is put where the pointer went.
      if (reply && reply.system_move === true) {
        state.systemMove = true;
        if (!state.pressed) catchUp();
        return;
      }
      if (reply && reply.system_move === false) {
        if (!state.pressed) catchUp(); else startManualDrag();
        return;
      }
      setTimeout(probeSystemDrag, 12);
    });
  }

  // When the window manager moved the window, the system drag works and nothing else is needed.
  function probeSystemDrag() {
    if (!state.pressed || state.manual) return;
    var first = state.firstRect;
    readWindowRect().then(function (second) {
      if (first && second && (second.left !== first.left || second.top !== first.top)) return;
      startManualDrag();
    });
  }

  // Moves the window by what the pointer travelled since the press, when no drag followed it.
  function catchUp() {
    var rect = state.firstRect;
    if (!rect) return;
    var dx = Math.round(state.pointerX - state.pressScreenX);
    var dy = Math.round(state.pointerY - state.pressScreenY);
    if (dx === 0 && dy === 0) return;
    readWindowRect().then(function (now) {
      // Already moved (by the window manager): nothing to catch up.
      if (!now || now.left !== rect.left || now.top !== rect.top) return;
      return callApi('move_window', { x: Number(rect.left) + dx, y: Number(rect.top) + dy });
    }).catch(function (error) { console.log('move_window failed', error); });
  }

  function startManualDrag() {
    if (!state.pressed || state.manual) return;
    if (!hasApi('get_window_rect') || !hasApi('move_window')) return;
    var origin = state.firstRect ? Promise.resolve(state.firstRect) : readWindowRect();
    origin.then(function (rect) {
      if (!rect || !state.pressed || state.manual) return;
      state.manual = true;
      state.windowLeft = Number(rect.left) || 0;
      state.windowTop = Number(rect.top) || 0;
      // From the press: a drag that starts late still puts the window under the pointer.
      state.startX = state.pressScreenX;
      state.startY = state.pressScreenY;
      state.lastMoveAt = -Infinity;
      document.body.classList.add('dragging');
      if (usePointer && state.pointerId !== null && area.setPointerCapture) {
        try { area.setPointerCapture(state.pointerId); } catch (e) { /* pointer already gone */ }
      } else if (!usePointer) {
        window.addEventListener('mousemove', onMove);
      }
    });
  }

  function onMove(event) {
    state.pointerX = event.screenX;
    state.pointerY = event.screenY;
    if (!state.manual) return;
    var now = performance.now();
    if (now - state.lastMoveAt < MANUAL_DRAG_INTERVAL_MS) return;
    state.lastMoveAt = now;
    var x = Math.round(state.windowLeft + (event.screenX - state.startX));
    var y = Math.round(state.windowTop + (event.screenY - state.startY));
    callApi('move_window', { x: x, y: y }).catch(function (error) { console.log('move_window failed', error); });
  }

  function onRelease(event) {
    if (event && (event.type === 'pointerup' || event.type === 'mouseup')) {
      state.pointerX = event.screenX;
      state.pointerY = event.screenY;
    }
    var wasPressed = state.pressed;
    state.pressed = false;
    // The page still hears the release after the system said it moves the window: the system
    // never took the pointer, so the window goes where the pointer went.
    if (wasPressed && state.systemMove && !state.manual && event && event.type === 'pointerup') {
      state.systemMove = false;
      catchUp();
      return;
    }
    if (!state.manual) return;
    state.manual = false;
    document.body.classList.remove('dragging');
    if (!usePointer) window.removeEventListener('mousemove', onMove);
    callApi('end_drag').catch(function (error) { console.log('end_drag failed', error); });
  }

  if (usePointer) {
    area.addEventListener('pointerdown', onPress);
    area.addEventListener('pointermove', onMove);
    area.addEventListener('pointerup', onRelease);
    area.addEventListener('pointercancel', onRelease);
    area.addEventListener('lostpointercapture', onRelease);
    window.addEventListener('pointerup', onRelease);
  } else {
    area.addEventListener('mousedown', onPress);
    area.addEventListener('mousemove', function (event) {
      if (!state.manual) { state.pointerX = event.screenX; state.pointerY = event.screenY; }
    });
    window.addEventListener('mouseup', onRelease);
  }
}

/* ---------- page wiring ---------- */
function wirePage() {
  var minimize = $('minimizeBtn');
  if (minimize) minimize.addEventListener('click', function () { windowCommand('minimize_window'); });
  var close = $('closeBtn');
  if (close) close.addEventListener('click', function () { windowCommand('close_window'); });

  document.querySelectorAll('.sidebar-toggle').forEach(function (toggle) {
    toggle.addEventListener('click', function () { toggleSidebar(toggle.closest('.sidebar')); });
  });
  var mainSidebar = $('sidebar');
  if (mainSidebar) {
    mainSidebar.querySelectorAll('.bot-item').forEach(function (item) {
      item.addEventListener('click', function () { selectBot(item); });
    });
  }

  ['channelStable', 'channelBeta'].forEach(function (id) {
    var radio = $(id);
    if (radio) radio.addEventListener('change', applyChannelChange);
  });
  var adminKey = $('adminKey');
  if (adminKey) {
    adminKey.addEventListener('keydown', function (event) {
      if (event.key === 'Enter') launchApplication();
    });
  }
  var launch = $('launchMainBtn');
  if (launch) launch.addEventListener('click', launchApplication);
  var launchAgain = $('launchTavrinBtn');
  if (launchAgain) launchAgain.addEventListener('click', launchApplication);
  var closeLoaderButton = $('closeLoaderBtn');
  if (closeLoaderButton) closeLoaderButton.addEventListener('click', closeLoader);
  var cancelButton = $('cancelUpdateBtn');
  if (cancelButton) cancelButton.addEventListener('click', cancelUpdate);
  var retryButton = $('retryLoaderBtn');
  if (retryButton) retryButton.addEventListener('click', retryLaunch);
  var verifyButton = $('verifyFilesBtn');
  if (verifyButton) verifyButton.addEventListener('click', verifyFiles);
  var repairButton = $('repairBtn');
  if (repairButton) repairButton.addEventListener('click', repairFiles);

  document.querySelectorAll('.debug-toggle').forEach(function (button) {
    button.addEventListener('click', function () { toggleDebugPanel(button); });
  });
  document.querySelectorAll('.debug-copy').forEach(function (button) {
    button.addEventListener('click', function () { copyDebugLog(button); });
  });

  ['successOverlay', 'faqOverlay'].forEach(function (id) {
    var overlay = $(id);
    if (!overlay) return;
    overlay.addEventListener('click', function (event) {
      if (event.target !== overlay) return;
      if (id === 'successOverlay') dismissSuccessOverlay(); else setOverlay(id, false);
    });
  });
  var successClose = $('successCloseBtn');
  if (successClose) successClose.addEventListener('click', dismissSuccessOverlay);
  var faqClose = $('faqCloseBtn');
  if (faqClose) faqClose.addEventListener('click', function () { setOverlay('faqOverlay', false); });
  var faqLink = $('faqLink');
  if (faqLink) {
    faqLink.addEventListener('click', function (event) {
      event.preventDefault();
      setOverlay('faqOverlay', true);
    });
  }
  document.querySelectorAll('.faq-question').forEach(function (question) {
    question.addEventListener('click', function () {
      var item = question.closest('.faq-item');
      var open = item.classList.toggle('open');
      question.setAttribute('aria-expanded', open ? 'true' : 'false');
    });
  });
  ['discordLink', 'faqDiscordLink'].forEach(function (id) {
    var link = $(id);
    if (link) link.addEventListener('click', openCommunity);
  });

  document.addEventListener('keydown', function (event) {
    if (event.key !== 'Escape') return;
    if (overlayShown('successOverlay')) {
      dismissSuccessOverlay();
    } else if (loader.phase === 'done' || loader.phase === 'failed') {
      // An ended run is left for the main card, not the whole launcher closed under the user.
      closeLoader();
    } else {
      windowCommand('close_window');
    }
  });
  document.addEventListener('contextmenu', function (event) { event.preventDefault(); });
  document.addEventListener('selectstart', function (event) {
    var target = event.target;
    if (target && target.nodeType !== 1) target = target.parentNode;
    if (target && target.closest && target.closest('input, textarea')) return;
    event.preventDefault();
  });

  setupWindowDrag();
}

/* ---------- initialisation ---------- */
function initializeApp() {
  if (appInitialized) return;
  appInitialized = true;

  callApi('ui_ready').then(function (reply) {
    console.log('ui_ready:', reply && reply.buffer_flushed);
  }, function (error) {
    console.log('ui_ready failed', error);
  });

  if (hasApi('verify_installation')) show($('verifyFilesBtn'));

  addDebugLog('Application starting...');
  addDebugLog('UI initialized successfully');

  // The remembered channel is chosen before the versions arrive, so that an unavailable one
  // is then replaced by the other.
  loadPageState().then(function () {
    restoreChannel();
    restoreSidebarState();
  }).then(loadAvailableVersions);
  setTimeout(attachGameGroupHandlers, 100);
  loadSystemInfo();
  startStatusMonitor();

  // Every start makes the courier bot the active application, whatever was active before.
  setTimeout(function () {
    setGroupOpen('game1', true);
    var entry = document.querySelector('#sidebar .bot-item[data-bot="game1-courier"]');
    if (entry) selectBot(entry);
  }, 200);
}

function initializeWhenReady() {
  whenDocumentReady(initializeApp);
}

function waitForBridge() {
  var attempts = 0;
  var maxAttempts = 100;
  function attempt() {
    if (appInitialized) return;
    if (apiObject()) {
      initializeWhenReady();
      return;
    }
    attempts++;
    if (attempts % 10 === 0) console.log('Waiting for window.pywebview.api (attempt ' + attempts + ')');
    if (attempts >= maxAttempts) {
      console.log('window.pywebview.api did not appear; starting without it');
      initializeWhenReady();
      return;
    }
    setTimeout(attempt, 50);
  }
  attempt();
}

/* ---------- stand-alone mode (page opened in an ordinary browser) ---------- */
function installStandaloneApi() {
  function later(value, ms) {
    return new Promise(function (resolve) { setTimeout(function () { resolve(value); }, ms || 0); });
  }
  function playUpdate() {
    var steps = [[10, 'Checking for updates...', 0, 400, 'checking']];
    for (var p = 12; p <= 65; p += 2) {
      steps.push([p, 'Downloading update files...', (8 + Math.random() * 17) * 1024 * 1024, 110, 'downloading']);
    }
    steps.push([65, 'Verifying integrity...', 0, 400, 'verifying']);
    steps.push([70, 'Extracting files...', 0, 450, 'installing']);
    steps.push([90, 'Applying update...', 0, 450, 'installing']);
    steps.push([95, 'Finalizing...', 0, 350, 'installing']);
    steps.push([100, 'Update complete!', 0, 400, 'installing']);
    var index = 0;
    function next() {
      if (index >= steps.length) {
        onUpdateComplete();
        return;
      }
      var step = steps[index++];
      updateProgress(step[0], step[1], step[2], step[4]);
      setTimeout(next, step[3]);
    }
    setTimeout(next, 200);
  }
  window.pywebview = {
    api: {
      set_channel: function (params) { return later({ success: true, channel: params && params.channel }); },
      start_update: function () { playUpdate(); return later({ started: true }); },
      launch_app: function () { return later({ success: true, message: 'Application launched (stand-alone)' }); },
      get_system_info: function () { return later({ success: true, version: '1.0.0', build: '2024.12.14' }); },
      minimize_window: function () { console.log('minimize (stand-alone)'); return later({ success: true }); },
      close_window: function () { console.log('close (stand-alone)'); return later({ success: true }); }
    }
  };
}

/* ---------- start ---------- */
whenDocumentReady(wirePage);
window.addEventListener('pywebviewready', initializeWhenReady);
document.addEventListener('DOMContentLoaded', function () { setTimeout(initializeWhenReady, 500); });
if (!window.pywebview) {
  installStandaloneApi();
  setTimeout(initializeWhenReady, 100);
} else {
  waitForBridge();
}
