// The two debug panels (loader screen and main screen). Both show the same lines: the native
// side's diagnostic lines and the page's own.
import { byId, icon, show } from './dom.js';
import { copyText } from './clipboard.js';
import { showNotification } from './messages.js';

const LIMIT = 1500;
const lines = [];

// Both panels start collapsed (as index.html draws them).
const panels = [
  { container: 'debugLogContainer', log: 'debugLog', count: 'debugLogCount', collapsed: true },
  { container: 'debugLogMainContainer', log: 'debugLogMain', count: 'debugLogMainCount', collapsed: true },
];

function tone(text) {
  const lower = text.toLowerCase();
  if (lower.includes('error') || lower.includes('fail')) return ' is-error';
  if (lower.includes('warn')) return ' is-warn';
  if (lower.includes('success') || lower.includes('complete')) return ' is-ok';
  return '';
}

// The native side's lines carry the log's own time stamp, and it has written them to its console
// already: the page's console (which reaches the same standard output) does not repeat them.
const NATIVE_LINE = /^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[(DEBUG|INFO|WARN|ERROR)\] /;

export function addDebugLog(message) {
  const text = String(message);
  if (!NATIVE_LINE.test(text)) console.log('[debug] ' + text);
  const line = '[' + new Date().toLocaleTimeString() + '] ' + text;
  lines.push(line);
  if (lines.length > LIMIT) lines.splice(0, lines.length - LIMIT);
  for (const panel of panels) {
    const container = byId(panel.container);
    const log = byId(panel.log);
    if (!container || !log) continue;
    show(container);
    const entry = document.createElement('div');
    entry.className = 'debug-entry' + tone(text);
    entry.textContent = line;
    log.appendChild(entry);
    while (log.childElementCount > LIMIT) log.firstElementChild.remove();
    if (!panel.collapsed) log.scrollTop = log.scrollHeight;
    const counter = byId(panel.count);
    if (counter) counter.textContent = String(log.childElementCount);
  }
}

function setCollapsed(panel, button, collapsed) {
  panel.collapsed = collapsed;
  byId(panel.container).classList.toggle('collapsed', collapsed);
  button.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
  button.setAttribute('aria-label', collapsed ? 'Expand debug log' : 'Collapse debug log');
  const log = byId(panel.log);
  if (!collapsed && log) log.scrollTop = log.scrollHeight;
}

export function wireDebugPanels() {
  for (const panel of panels) {
    const container = byId(panel.container);
    if (!container) continue;
    const toggle = container.querySelector('.debug-toggle');
    if (toggle) toggle.addEventListener('click', () => setCollapsed(panel, toggle, !panel.collapsed));
    const copy = container.querySelector('.debug-copy');
    if (copy) wireCopyButton(copy);
  }
}

// Copies every line; the button shows a tick and "Done" for a moment.
function wireCopyButton(button) {
  const original = Array.from(button.childNodes);
  let restoreTimer = null;
  function flashDone() {
    if (restoreTimer) clearTimeout(restoreTimer);
    const done = document.createElement('span');
    done.textContent = 'Done';
    button.replaceChildren(icon('i-check'), done);
    button.classList.add('done');
    restoreTimer = setTimeout(() => {
      button.replaceChildren(...original);
      button.classList.remove('done');
      restoreTimer = null;
    }, 2000);
  }
  button.addEventListener('click', () => {
    copyText(lines.join('\n')).then(flashDone, () => {
      showNotification('Could not copy the debug log', 'error');
    });
  });
}
