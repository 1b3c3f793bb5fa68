// Drives the window operations through the real bridge, reports what it saw through a call
// the dispatcher does not know (its request text lands in the launcher's trace), then closes.
const debugLines = [];
window.addDebugLog = (line) => { debugLines.push(String(line)); };
(async function () {
  while (!(window.pywebview && window.pywebview.api)) await new Promise(r => setTimeout(r, 20));
  const api = window.pywebview.api;
  const out = {};
  try {
    out.ready = await api.ui_ready();
    out.rect1 = await api.get_window_rect();
    out.move = await api.move_window({ x: 300, y: 200 });
    out.rect2 = await api.get_window_rect();
    out.unknown = await api.get_config();
    try { await api.move_window({ x: 'ten', y: 0 }); out.bad = 'fulfilled'; }
    catch (e) { out.bad = e; }
  } catch (e) {
    out.error = String(e);
  }
  out.debug = debugLines;
  await window.pywebview.call('probe_report', out);
  await api.close_window();
})();
