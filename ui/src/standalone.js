// Stand-alone mode: the page opened in an ordinary browser, without the launcher's bridge, gets
// a local imitation of the operations it needs, whose update plays a scripted progress sequence.
import { updateProgress } from './loader.js';
import { onUpdateComplete } from './launch.js';

function later(value, ms) {
  return new Promise((resolve) => { setTimeout(() => resolve(value), ms || 0); });
}

// [percent, status, bytes per second, pause before the next step in ms, phase]
function updateSteps() {
  const steps = [[10, 'Checking for updates...', 0, 400, 'checking']];
  for (let p = 12; p <= 65; p += 2) {
    steps.push([p, 'Downloading update files...', (8 + Math.random() * 17) * 1024 * 1024, 110, 'downloading']);
  }
  steps.push([65, 'Verifying integrity...', 0, 400, 'verifying']);
  steps.push([70, 'Extracting files...', 0, 450, 'installing']);
  steps.push([90, 'Applying update...', 0, 450, 'installing']);
  steps.push([95, 'Finalizing...', 0, 350, 'installing']);
  steps.push([100, 'Update complete!', 0, 400, 'installing']);
  return steps;
}

function playUpdate() {
  const steps = updateSteps();
  let index = 0;
  function next() {
    if (index >= steps.length) {
      onUpdateComplete();
      return;
    }
    const [percent, status, speed, pause, phase] = steps[index++];
    updateProgress(percent, status, speed, phase);
    setTimeout(next, pause);
  }
  setTimeout(next, 200);
}

export function installStandaloneApi() {
  window.pywebview = {
    api: {
      set_channel: (params) => later({ success: true, channel: params && params.channel }),
      start_update: () => { playUpdate(); return later({ started: true }); },
      launch_app: () => later({ success: true, message: 'Application launched (stand-alone)' }),
      get_system_info: () => later({ success: true, version: '1.0.0', build: '2024.12.14' }),
      minimize_window: () => { console.log('minimize (stand-alone)'); return later({ success: true }); },
      close_window: () => { console.log('close (stand-alone)'); return later({ success: true }); },
    },
  };
}
