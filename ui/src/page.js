// The page's controls: title bar, sidebars, channel choice, launch and loader buttons, debug
// panels, overlays, links and the keyboard and pointer rules. Wired once, when the document is
// ready.
import { callApi, hasApi } from './bridge.js';
import { byId } from './dom.js';
import { wireChannelChoice } from './channel.js';
import { openCommunity } from './community.js';
import { wireDebugPanels } from './debug-log.js';
import { repairFiles, verifyFiles } from './file-check.js';
import { cancelUpdate, closeLoader, dismissSuccessOverlay, launchApplication, retryLaunch } from './launch.js';
import { loaderEnded } from './loader.js';
import { overlayShown, setOverlay } from './overlays.js';
import { drawSidebars } from './sidebar.js';
import { setupWindowDrag } from './window-drag.js';

function windowCommand(name) {
  if (!hasApi(name)) {
    console.log(name + ' is not available');
    return;
  }
  callApi(name).catch((error) => { console.error(name + ' failed', error); });
}

function onClick(id, handler) {
  const button = byId(id);
  if (button) button.addEventListener('click', handler);
}

function wireOverlays() {
  for (const id of ['successOverlay', 'faqOverlay']) {
    const overlay = byId(id);
    if (!overlay) continue;
    // The dark background closes it; clicks inside its content do not.
    overlay.addEventListener('click', (event) => {
      if (event.target !== overlay) return;
      if (id === 'successOverlay') dismissSuccessOverlay(); else setOverlay(id, false);
    });
  }
  onClick('successCloseBtn', dismissSuccessOverlay);
  onClick('faqCloseBtn', () => setOverlay('faqOverlay', false));
  onClick('faqLink', (event) => {
    event.preventDefault();
    setOverlay('faqOverlay', true);
  });
  for (const question of document.querySelectorAll('.faq-question')) {
    const item = question.closest('.faq-item');
    let open = false;
    question.addEventListener('click', () => {
      open = !open;
      item.classList.toggle('open', open);
      question.setAttribute('aria-expanded', open ? 'true' : 'false');
    });
  }
  onClick('discordLink', openCommunity);
  onClick('faqDiscordLink', openCommunity);
}

function wireKeyboardAndPointer() {
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    if (overlayShown('successOverlay')) {
      dismissSuccessOverlay();
    } else if (loaderEnded()) {
      // An ended run is left for the main card, not the whole launcher closed under the user.
      closeLoader();
    } else {
      windowCommand('close_window');
    }
  });
  document.addEventListener('contextmenu', (event) => { event.preventDefault(); });
  document.addEventListener('selectstart', (event) => {
    let target = event.target;
    if (target && target.nodeType !== 1) target = target.parentNode;
    if (target && target.closest && target.closest('input, textarea')) return;
    event.preventDefault();
  });
}

export function wirePage() {
  onClick('minimizeBtn', () => windowCommand('minimize_window'));
  onClick('closeBtn', () => windowCommand('close_window'));
  setupWindowDrag(byId('titlebarDrag'));
  drawSidebars();
  wireChannelChoice(launchApplication);
  onClick('launchMainBtn', launchApplication);
  // The overlay tells what just happened; its one button goes back, never repeats it.
  onClick('successDoneBtn', dismissSuccessOverlay);
  onClick('closeLoaderBtn', closeLoader);
  onClick('cancelUpdateBtn', cancelUpdate);
  onClick('retryLoaderBtn', retryLaunch);
  onClick('verifyFilesBtn', verifyFiles);
  onClick('repairBtn', repairFiles);
  wireDebugPanels();
  wireOverlays();
  wireKeyboardAndPointer();
}
