// The success overlay and the questions overlay.
import { byId } from './dom.js';

const shown = { successOverlay: false, faqOverlay: false };

export function overlayShown(id) {
  return !!shown[id];
}

export function setOverlay(id, visible) {
  const overlay = byId(id);
  if (!overlay) return;
  shown[id] = visible;
  overlay.classList.toggle('show', visible);
  overlay.setAttribute('aria-hidden', visible ? 'false' : 'true');
}

export function showSuccessOverlay(title, text) {
  const titleElement = byId('successTitle');
  const textElement = byId('successText');
  if (titleElement) titleElement.textContent = title;
  if (textElement) textElement.textContent = text;
  setOverlay('successOverlay', true);
  const doneButton = byId('successDoneBtn');
  if (doneButton) setTimeout(() => { doneButton.focus({ preventScroll: true }); }, 50);
}

export function hideSuccessOverlay() {
  setOverlay('successOverlay', false);
}
