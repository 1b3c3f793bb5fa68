// The sidebar: the games and their applications, drawn from GAMES into both screens' sidebars
// (the main screen's "sidebar" and the loader screen's "sidebarLoader"), which always show the
// same state: the open game group, the chosen application and whether they are collapsed.
import { checkAppStatus } from './status.js';
import { callApi } from './bridge.js';
import { byId, element, icon, show } from './dom.js';
import { showError } from './messages.js';
import { refreshVersions, setSelectedApplication } from './channel.js';
import { updateCard } from './app-card.js';
import { remember, remembered } from './page-state.js';

// One group per game, in the order listed; `key`s are the markup's data-game and data-bot
// values, `appId` what set_active_application is told.
export const GAMES = [
  {
    key: 'game2', digit: '2', name: 'Ashen Frontier',
    applications: [{ key: 'game2-trading', label: 'Trading Bot', appId: 'tavrin_trader' }],
  },
  {
    key: 'game1', digit: '1', name: 'Ashen Origins',
    applications: [{ key: 'game1-courier', label: 'Courier Bot', appId: 'tavrin_courier' }],
  },
];

// Only the main screen's entries choose an application; the loader's show the choice.
const HOSTS = [
  { id: 'sidebar', choosing: true },
  { id: 'sidebarLoader', choosing: false },
];

let openGame = GAMES[0].key;
let currentApplication = null;
let collapsed = false;

// The drawn elements of each sidebar, to paint the state onto.
const drawn = [];

function countText(game) {
  const n = game.applications.length;
  return n + (n === 1 ? ' bot available' : ' bots available');
}

function drawGroup(game, parts) {
  const group = element('div', { class: 'game-group', 'data-game': game.key, role: 'button', tabindex: 0, title: game.name }, [
    element('span', { class: 'game-icon' }, [game.digit]),
    element('span', { class: 'game-meta' }, [
      element('span', { class: 'game-name' }, [game.name]),
      element('span', { class: 'game-count' }, [countText(game)]),
    ]),
    icon('i-chevron-down', 'game-chevron'),
  ]);
  group.addEventListener('click', () => toggleGameGroup(game.key));
  group.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      toggleGameGroup(game.key);
    }
  });
  parts.groups.set(game.key, group);
  return group;
}

function drawEntry(application, choosing, parts) {
  const entry = element('button', {
    type: 'button', class: 'bot-item', 'data-bot': application.key, 'data-app': application.appId,
    tabindex: choosing ? null : -1,
  }, [
    element('span', { class: 'bot-dot' }),
    element('span', { class: 'bot-label' }, [application.label]),
    element('span', { class: 'bot-badge' }, ['Active']),
  ]);
  if (choosing) entry.addEventListener('click', () => { chooseApplication(application); });
  parts.entries.set(application.key, entry);
  return entry;
}

function drawSidebar(host, choosing) {
  const parts = { host, toggle: null, groups: new Map(), lists: new Map(), entries: new Map() };
  parts.toggle = element('button', { type: 'button', class: 'sidebar-toggle' }, [icon('i-chevron-left')]);
  parts.toggle.addEventListener('click', toggleSidebar);
  const nav = element('nav', { class: 'game-list' });
  for (const game of GAMES) {
    const list = element('div', { class: 'bot-list', 'data-parent': game.key },
      game.applications.map((application) => drawEntry(application, choosing, parts)));
    parts.lists.set(game.key, list);
    nav.append(drawGroup(game, parts), list);
  }
  host.replaceChildren(
    element('div', { class: 'sidebar-head' }, [
      element('div', { class: 'sidebar-brand' }, [
        element('span', { class: 'logo-tile small' }, [icon('i-mark')]),
        element('span', { class: 'sidebar-product' }, ['Tavrin']),
      ]),
      parts.toggle,
    ]),
    element('div', { class: 'sidebar-section' }, ['Games']),
    nav,
    element('div', { class: 'sidebar-foot' }, [
      element('span', { class: 'sidebar-foot-dot' }),
      element('span', { class: 'sidebar-foot-text' }, ['Tavrin Launcher']),
    ]),
  );
  return parts;
}

function paint() {
  const toggleText = collapsed ? 'Expand sidebar' : 'Collapse sidebar';
  for (const parts of drawn) {
    parts.host.classList.toggle('collapsed', collapsed);
    parts.toggle.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
    parts.toggle.setAttribute('aria-label', toggleText);
    parts.toggle.setAttribute('title', toggleText);
    for (const [key, group] of parts.groups) {
      group.classList.toggle('active', key === openGame);
      group.setAttribute('aria-expanded', key === openGame ? 'true' : 'false');
    }
    for (const [key, list] of parts.lists) list.hidden = key !== openGame;
    for (const [key, entry] of parts.entries) entry.classList.toggle('active', key === currentApplication);
  }
}

// Draws both sidebars; called once, when the document is ready.
export function drawSidebars() {
  for (const { id, choosing } of HOSTS) {
    const host = byId(id);
    if (host) drawn.push(drawSidebar(host, choosing));
  }
  paint();
}

// At most one group is open: opening one closes the others, a second click closes it.
function toggleGameGroup(key) {
  openGame = openGame === key ? null : key;
  paint();
}

function toggleSidebar() {
  collapsed = !collapsed;
  paint();
  remember('sidebarCollapsed', collapsed ? 'true' : 'false');
}

export function restoreSidebarState() {
  if (remembered('sidebarCollapsed') === 'true') {
    collapsed = true;
    paint();
  }
}

function findApplication(key) {
  for (const game of GAMES) {
    const application = game.applications.find((a) => a.key === key);
    if (application) return { game, application };
  }
  return null;
}

// Makes the application the active one, on the native side too; resolves once the native side
// has answered. Installed and offered versions belong to the application: they are asked anew
// once the switch is made, unless `askVersions` is false (the start asks them itself).
function chooseApplication(application, askVersions = true) {
  currentApplication = application.key;
  paint();
  const appId = application.appId;
  setSelectedApplication(appId);
  updateCard({ name: application.label });
  show(byId('appCard'));
  return callApi('set_active_application', appId).then((reply) => {
    console.log('set_active_application(' + appId + '):', reply);
    if (reply && reply.success === false) {
      showError('Could not switch to ' + application.label + ': ' + (reply.error || 'the choice could not be saved'));
    } else if (askVersions) {
      refreshVersions();
    }
  }, (error) => {
    console.error('set_active_application(' + appId + ') failed', error);
  }).then(checkAppStatus);
}

// Opens the application's group and chooses it; resolves once the native side has answered.
export function openAndChooseApplication(key) {
  const found = findApplication(key);
  if (!found) return Promise.resolve();
  openGame = found.game.key;
  return chooseApplication(found.application, false);
}
