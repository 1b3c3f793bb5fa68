// The error banner of the main card and the notifications at the top right.
import { byId } from './dom.js';

const ERROR_SHOWN_MS = 5000;
let errorHideTimer = null;

export function showError(message) {
  const banner = byId('errorMessage');
  if (!banner) return;
  banner.textContent = message;
  banner.classList.remove('shake');
  void banner.offsetWidth; // restarts the shake when a second error arrives
  banner.classList.add('show', 'shake');
  // Below an open debug panel the banner can be out of sight: bring it to where the user looks.
  if (banner.scrollIntoView) banner.scrollIntoView({ block: 'nearest' });
  if (errorHideTimer) clearTimeout(errorHideTimer);
  errorHideTimer = setTimeout(() => {
    banner.classList.remove('show', 'shake');
    errorHideTimer = null;
  }, ERROR_SHOWN_MS);
}

const TOAST_ICONS = { success: '\u2713', error: '\u2717', info: '\u2139' };

export function showNotification(message, type) {
  const stack = byId('toastStack');
  if (!stack) return;
  const kind = type === 'success' || type === 'error' ? type : 'info';
  const toast = document.createElement('div');
  toast.className = 'toast toast-' + kind;
  toast.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  const iconSpan = document.createElement('span');
  iconSpan.className = 'toast-icon';
  iconSpan.textContent = TOAST_ICONS[kind];
  const text = document.createElement('span');
  text.className = 'toast-text';
  text.textContent = message;
  toast.append(iconSpan, text);
  stack.appendChild(toast);
  setTimeout(() => { toast.classList.add('show'); }, 10);
  setTimeout(() => {
    toast.classList.remove('show');
    toast.classList.add('hide');
    setTimeout(() => { toast.remove(); }, 300);
  }, 3000);
}
