// Dragging the borderless window by the page's title bar. The launcher's begin_drag hands the
// drag to the window system where it can (the answer says so); otherwise, or when the window
// did not move, the page moves the window itself with move_window as the pointer goes.
import { apiObject, callApi, hasApi } from './bridge.js';

const MANUAL_MOVE_INTERVAL_MS = 5;
// How long after begin_drag (without an answer saying who moves) the window should have moved.
const SYSTEM_DRAG_PROBE_MS = 12;

const usePointer = typeof window.PointerEvent === 'function';
let area = null;

const drag = {
  pressed: false,
  manual: false,
  systemMove: false,
  firstRect: null,
  pointerId: null,
  pointerX: 0,
  pointerY: 0,
  pressScreenX: 0,
  pressScreenY: 0,
  windowLeft: 0,
  windowTop: 0,
  lastMoveAt: -Infinity,
};

function readWindowRect() {
  if (!hasApi('get_window_rect')) return Promise.resolve(null);
  return callApi('get_window_rect').then((rect) => (rect && rect.success ? rect : null), () => null);
}

function onPress(event) {
  if (event.button !== 0 || !apiObject()) return;
  Object.assign(drag, {
    pressed: true, systemMove: false, firstRect: null,
    pointerId: usePointer ? event.pointerId : null,
    pointerX: event.screenX, pointerY: event.screenY,
    pressScreenX: event.screenX, pressScreenY: event.screenY,
  });
  const press = { x: Math.round(event.clientX), y: Math.round(event.clientY) };
  readWindowRect().then((rect) => {
    drag.firstRect = rect;
    return callApi('begin_drag', press).catch((error) => { console.log('begin_drag failed', error); });
  }).then((reply) => {
    // The system moves the window until the button comes up; the page keeps out of it. A
    // button released before the answer came (a busy machine) means nobody moved the window
    // yet: it is put where the pointer went.
    if (reply && reply.system_move === true) {
      drag.systemMove = true;
      if (!drag.pressed) catchUp();
    } else if (reply && reply.system_move === false) {
      if (!drag.pressed) catchUp(); else startManualDrag();
    } else {
      setTimeout(probeSystemDrag, SYSTEM_DRAG_PROBE_MS);
    }
  });
}

// When the window manager moved the window, the system drag works and nothing else is needed.
function probeSystemDrag() {
  if (!drag.pressed || drag.manual) return;
  const first = drag.firstRect;
  readWindowRect().then((second) => {
    if (first && second && (second.left !== first.left || second.top !== first.top)) return;
    startManualDrag();
  });
}

// Moves the window by what the pointer travelled since the press, when no drag followed it.
function catchUp() {
  const rect = drag.firstRect;
  if (!rect) return;
  const dx = Math.round(drag.pointerX - drag.pressScreenX);
  const dy = Math.round(drag.pointerY - drag.pressScreenY);
  if (dx === 0 && dy === 0) return;
  readWindowRect().then((now) => {
    // Already moved (by the window manager): nothing to catch up.
    if (!now || now.left !== rect.left || now.top !== rect.top) return undefined;
    return callApi('move_window', { x: Number(rect.left) + dx, y: Number(rect.top) + dy });
  }).catch((error) => { console.log('move_window failed', error); });
}

function startManualDrag() {
  if (!drag.pressed || drag.manual) return;
  if (!hasApi('get_window_rect') || !hasApi('move_window')) return;
  const origin = drag.firstRect ? Promise.resolve(drag.firstRect) : readWindowRect();
  origin.then((rect) => {
    if (!rect || !drag.pressed || drag.manual) return;
    // From the press: a drag that starts late still puts the window under the pointer.
    Object.assign(drag, {
      manual: true, windowLeft: Number(rect.left) || 0, windowTop: Number(rect.top) || 0, lastMoveAt: -Infinity,
    });
    document.body.classList.add('dragging');
    if (usePointer && drag.pointerId !== null && area.setPointerCapture) {
      try { area.setPointerCapture(drag.pointerId); } catch (e) { /* pointer already gone */ }
    } else if (!usePointer) {
      window.addEventListener('mousemove', onMove);
    }
  });
}

function onMove(event) {
  drag.pointerX = event.screenX;
  drag.pointerY = event.screenY;
  if (!drag.manual) return;
  const now = performance.now();
  if (now - drag.lastMoveAt < MANUAL_MOVE_INTERVAL_MS) return;
  drag.lastMoveAt = now;
  const x = Math.round(drag.windowLeft + (event.screenX - drag.pressScreenX));
  const y = Math.round(drag.windowTop + (event.screenY - drag.pressScreenY));
  callApi('move_window', { x, y }).catch((error) => { console.log('move_window failed', error); });
}

function onRelease(event) {
  if (event && (event.type === 'pointerup' || event.type === 'mouseup')) {
    drag.pointerX = event.screenX;
    drag.pointerY = event.screenY;
  }
  const wasPressed = drag.pressed;
  drag.pressed = false;
  // The page still hears the release after the system said it moves the window: the system
  // never took the pointer, so the window goes where the pointer went.
  if (wasPressed && drag.systemMove && !drag.manual && event && event.type === 'pointerup') {
    drag.systemMove = false;
    catchUp();
    return;
  }
  if (!drag.manual) return;
  drag.manual = false;
  document.body.classList.remove('dragging');
  if (!usePointer) window.removeEventListener('mousemove', onMove);
  callApi('end_drag').catch((error) => { console.log('end_drag failed', error); });
}

// Listens on the title bar's drag area; where the browser has no pointer events, on mouse
// events, with the move handler on the whole window while a manual drag runs.
export function setupWindowDrag(dragArea) {
  if (!dragArea) return;
  area = dragArea;
  if (usePointer) {
    area.addEventListener('pointerdown', onPress);
    area.addEventListener('pointermove', onMove);
    area.addEventListener('pointerup', onRelease);
    area.addEventListener('pointercancel', onRelease);
    area.addEventListener('lostpointercapture', onRelease);
    window.addEventListener('pointerup', onRelease);
  } else {
    area.addEventListener('mousedown', onPress);
    area.addEventListener('mousemove', (event) => {
      if (!drag.manual) { drag.pointerX = event.screenX; drag.pointerY = event.screenY; }
    });
    window.addEventListener('mouseup', onRelease);
  }
}
