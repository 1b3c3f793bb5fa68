// The launcher page's script. It reaches the native side only through window.pywebview.api
// (bridge.js); the native side reaches it through the functions published on window below.
// The build bundles these modules into one classic script that the launcher inlines into the
// page.
import { apiObject, callApi, hasApi } from './bridge.js';
import { byId, show, whenDocumentReady } from './dom.js';
import { loadAvailableVersions, loadSystemInfo, restoreChannel, watchAvailableVersions } from './channel.js';
import { addDebugLog } from './debug-log.js';
import { onLauncherUpdate, wireLauncherUpdate } from './launcher-update.js';
import { onRepairComplete, onVerifyComplete } from './file-check.js';
import { onInstallStarting, onUpdateComplete, onUpdateFailed, startUpdateRun } from './launch.js';
import { formatSpeed, updateProgress } from './loader.js';
import { wirePage } from './page.js';
import { loadPageState } from './page-state.js';
import { openAndChooseApplication, restoreSidebarState } from './sidebar.js';
import { installStandaloneApi } from './standalone.js';
import { onAppStatus } from './status.js';

// Called by the native side (by name, through the scripts it queues for the page).
window.updateProgress = updateProgress;
window.onUpdateComplete = onUpdateComplete;
window.onUpdateFailed = onUpdateFailed;
window.onInstallStarting = onInstallStarting;
window.onVerifyComplete = onVerifyComplete;
window.onRepairComplete = onRepairComplete;
window.addDebugLog = addDebugLog;
window.onLauncherUpdate = onLauncherUpdate;
window.onAppStatus = onAppStatus;
// Used by the page's browser tests.
window.formatSpeed = formatSpeed;
window.startUpdateRun = startUpdateRun;

// Every start makes this application the active one, whatever was active before.
const STARTUP_APPLICATION = 'game1-courier';

function initializeApp() {
  callApi('ui_ready').then((reply) => {
    console.log('ui_ready:', reply && reply.buffer_flushed);
  }, (error) => {
    console.log('ui_ready failed', error);
  });
  // The costly decorations wait until the page has made its first call (styles.css).
  requestAnimationFrame(() => document.documentElement.classList.add('decorated'));
  if (hasApi('verify_installation')) show(byId('verifyFilesBtn'));
  addDebugLog('Application starting...');
  addDebugLog('UI initialized successfully');
  // The remembered channel is chosen before the versions arrive, so that an unavailable one
  // is then replaced by the other; and the versions are asked once the native side has made
  // the start's application the active one, so that they are that application's.
  const restored = loadPageState().then(() => {
    restoreChannel();
    restoreSidebarState();
  });
  const chosen = openAndChooseApplication(STARTUP_APPLICATION);
  Promise.all([restored, chosen]).then(() => {
    loadSystemInfo();
    loadAvailableVersions();
    watchAvailableVersions();
  });
}

let started = false;

function startOnce() {
  if (started || !apiObject()) return;
  started = true;
  initializeApp();
}

// The page starts once, as soon as the document is parsed and the bridge is there. The
// launcher's bridge script defines window.pywebview.api before this script runs; a bridge that
// fills it in later announces it with "pywebviewready". Without any bridge (an ordinary
// browser) the page brings its own stand-in.
if (!window.pywebview) installStandaloneApi();
whenDocumentReady(() => {
  wirePage();
  wireLauncherUpdate();
  if (apiObject()) startOnce();
  else window.addEventListener('pywebviewready', startOnce);
});
