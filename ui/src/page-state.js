// The page's remembered choices ("selectedChannel", "sidebarCollapsed") live with the launcher:
// the page itself has no storage that survives a restart (its data: origin is opaque). They are
// read once at start and written through. Opened in an ordinary browser, the page falls back to
// local storage.
import { callApi, hasApi } from './bridge.js';

const KEYS = ['selectedChannel', 'sidebarCollapsed'];
let state = {};

export function loadPageState() {
  if (!hasApi('load_page_state')) {
    try {
      for (const key of KEYS) {
        const value = window.localStorage.getItem(key);
        if (value !== null) state[key] = value;
      }
    } catch (e) { /* no storage: nothing remembered */ }
    return Promise.resolve();
  }
  return callApi('load_page_state').then((reply) => {
    if (reply && reply.success && reply.state && typeof reply.state === 'object') state = reply.state;
  }, (error) => {
    console.log('load_page_state failed', error);
  });
}

export function remembered(key) {
  return Object.prototype.hasOwnProperty.call(state, key) ? String(state[key]) : null;
}

export function remember(key, value) {
  state[key] = value;
  if (!hasApi('save_page_state')) {
    try { window.localStorage.setItem(key, value); } catch (e) { /* not remembered */ }
    return;
  }
  callApi('save_page_state', { [key]: value }).catch((error) => { console.log('save_page_state failed', error); });
}
