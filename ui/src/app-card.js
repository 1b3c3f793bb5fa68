// What the main card says about the selected application: its display name, whether it runs,
// and what pressing the launch button will do. A newer version cannot be installed while the
// application runs (its files are in use), so the card says so instead of leaving the user to
// find out from an "Already Running" notice.
import { byId, setShown, setTextIfChanged } from './dom.js';

const card = {
  name: 'the application', // the selected application's display name
  running: false,
  installed: '',           // the installed version; '' when nothing is installed or not yet known
  available: '',           // the selected channel's offered version; '' when none or not yet known
};

export function applicationName() {
  return card.name;
}

export function applicationRunning() {
  return card.running;
}

// The offered version when it differs from the installed one (plain text equality, as the
// version display compares them), else ''.
export function pendingUpdate() {
  return card.available && card.installed && card.available !== card.installed ? card.available : '';
}

// Why an update cannot be installed now, in the user's words; '' when nothing stands in the way.
export function blockedUpdateText() {
  const version = pendingUpdate();
  return card.running && version ? 'Close ' + card.name + ' to update to ' + version : '';
}

function launchLabel() {
  if (card.running) return 'Switch to ' + card.name;
  if (pendingUpdate()) return 'Update and Launch';
  if (!card.installed && card.available) return 'Install and Launch';
  return 'Launch Application';
}

function render() {
  const note = byId('updateNote');
  const blocked = blockedUpdateText();
  if (note) {
    setTextIfChanged(note, blocked ? blocked + '.' : '');
    setShown(note, !!blocked);
  }
  setTextIfChanged(byId('launchMainLabel'), launchLabel());
}

// `changes`: any of { name, running, installed, available }.
export function updateCard(changes) {
  Object.assign(card, changes);
  render();
}
