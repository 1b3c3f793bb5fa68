// Measures the bridge while the window is dragged: move_window round trips at the page's
// manual-drag pace (every 5 ms), get_window_rect right after each move, and how long
// begin_drag takes while the primary button is held (the benchmark holds it with xdotool).
// Reports through a call the dispatcher does not know, then closes.
(async function () {
  while (!(window.pywebview && window.pywebview.api)) await new Promise(r => setTimeout(r, 20));
  const api = window.pywebview.api;
  const out = {};
  const quantile = (values, q) => {
    const sorted = values.slice().sort((a, b) => a - b);
    return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : null;
  };
  try {
    await api.ui_ready();
    const moves = [];
    const rects = [];
    let seen = 0;
    const end = performance.now() + 3000;
    for (let i = 0; performance.now() < end; i++) {
      const x = 40 + (i % 300);
      const y = 30 + (i % 150);
      let t = performance.now();
      await api.move_window({ x, y });
      moves.push(performance.now() - t);
      t = performance.now();
      const rect = await api.get_window_rect();
      rects.push(performance.now() - t);
      if (rect && rect.left === x && rect.top === y) seen++;
      await new Promise(r => setTimeout(r, 5));
    }
    out.moves = moves.length;
    out.move_p50_ms = quantile(moves, 0.5);
    out.move_p99_ms = quantile(moves, 0.99);
    out.rect_p99_ms = quantile(rects, 0.99);
    out.rect_saw_move = seen;
    // The benchmark presses the button on the window before this point.
    const t = performance.now();
    out.begin_drag = await api.begin_drag();
    out.begin_drag_ms = performance.now() - t;
    // Round trips while the system drag runs.
    const during = [];
    for (let i = 0; i < 100; i++) {
      const t0 = performance.now();
      await api.get_window_rect();
      during.push(performance.now() - t0);
      await new Promise(r => setTimeout(r, 10));
    }
    out.during_drag_p99_ms = quantile(during, 0.99);
  } catch (e) {
    out.error = String(e);
  }
  await window.pywebview.call('probe_report', out);
  await api.close_window();
})();
