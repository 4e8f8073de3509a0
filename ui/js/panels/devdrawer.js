// Developer drawer (View > Developer Drawer, the "toggleDevDrawer" event):
// per-frame metrics with a frame-time chart, buffers, latencies and the
// model's capabilities.
(function () {
  'use strict';

  const { bridge, ui } = window.Tamboril;
  const { $, h, setText, show } = ui;

  const drawer = $('#devdrawer');
  const metrics = $('#dev-metrics');
  const engine = $('#dev-engine');
  const chart = $('#dev-chart');
  const ctx = chart.getContext('2d');
  const FRAME_BUDGET_MS = 40;
  const HISTORY = 180;
  const frameMs = [];
  const busyMs = [];
  let frames = 0;
  let resets = 0;
  let windowStart = 0;
  let windowFrames = 0;
  let fps = 0;
  let lastFrame = null;

  const FIELDS = [
    ['frameMs', 'Frame time', 'ms', 2],
    ['busyMs', 'Busy', 'ms', 2],
    ['micBacklogMs', 'Mic backlog', 'ms', 1],
    ['outQueueMs', 'Output queue', 'ms', 1],
    ['resyncEvents', 'Resyncs', '', 0],
    ['staleSteps', 'Stale steps', '', 0],
    ['liveStyleAgeFrames', 'Live style age', 'frames', 0],
    ['rawIn', 'Raw input peak', '', 3],
    ['modelIn', 'Model input peak', '', 3],
    ['out', 'Output peak', '', 3],
  ];
  const cells = {};
  for (const [key, label] of FIELDS) {
    cells[key] = h('dd', { id: 'dev-' + key }, '–');
    metrics.append(h('dt', null, label), cells[key]);
  }

  function setOpen(open, remember) {
    show(drawer, open);
    document.body.classList.toggle('drawer-open', open);
    if (remember) ui.setPref('devDrawer', open);
    if (open) {
      if (lastFrame) showFrame(lastFrame);
      drawChart();
    }
  }
  bridge.onEvent('toggleDevDrawer', () => setOpen(drawer.hasAttribute('hidden'), true));
  $('#devdrawer-close').addEventListener('click', () => setOpen(false, true));
  ui.onPrefs((p) => setOpen(p.devDrawer === true, false));

  function fmt(v, digits, unit) {
    return typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) + (unit ? ' ' + unit : '') : '–';
  }
  function pair(l, r) { return fmt(l, 3) + ' / ' + fmt(r, 3); }

  bridge.onEvent('frame', (f) => {
    if (!f || typeof f !== 'object') return;
    frames += 1;
    const now = performance.now();
    if (now - windowStart >= 1000) {
      fps = windowStart ? (windowFrames * 1000) / (now - windowStart) : 0;
      windowStart = now;
      windowFrames = 0;
    }
    windowFrames += 1;
    frameMs.push(typeof f.frameMs === 'number' ? f.frameMs : 0);
    busyMs.push(typeof f.busyMs === 'number' ? f.busyMs : 0);
    if (frameMs.length > HISTORY) { frameMs.shift(); busyMs.shift(); }
    lastFrame = f;
    if (drawer.hasAttribute('hidden')) return;
    showFrame(f);
    drawChart();
  });

  function showFrame(f) {
    for (const [key, , unit, digits] of FIELDS) {
      if (key === 'rawIn') setText(cells[key], pair(f.rawInPeakL, f.rawInPeakR));
      else if (key === 'modelIn') setText(cells[key], pair(f.modelInPeakL, f.modelInPeakR));
      else if (key === 'out') setText(cells[key], pair(f.outPeakL, f.outPeakR));
      else setText(cells[key], fmt(f[key], digits, unit));
    }
    setText($('#dev-frames'), frames + ' frames · ' + fps.toFixed(1) + ' /s · ' + resets + ' timeline resets');
  }
  bridge.onEvent('timelineReset', () => {
    resets += 1;
    frameMs.length = 0;
    busyMs.length = 0;
    setText($('#dev-frames'), frames + ' frames · ' + resets + ' timeline resets');
    drawChart();
  });

  function drawChart() {
    const ratio = window.devicePixelRatio || 1;
    const w = Math.round(chart.clientWidth * ratio) || chart.width;
    const ht = Math.round(chart.clientHeight * ratio) || chart.height;
    if (chart.width !== w || chart.height !== ht) { chart.width = w; chart.height = ht; }
    ctx.clearRect(0, 0, w, ht);
    const top = FRAME_BUDGET_MS * 1.5;
    const y = (ms) => ht - Math.min(1, ms / top) * ht;
    ctx.fillStyle = 'rgba(242,139,130,0.5)';
    ctx.fillRect(0, Math.round(y(FRAME_BUDGET_MS)), w, ratio);
    const line = (data, color) => {
      if (data.length < 2) return;
      ctx.beginPath();
      data.forEach((v, i) => {
        const x = (i / (HISTORY - 1)) * w;
        if (i === 0) ctx.moveTo(x, y(v)); else ctx.lineTo(x, y(v));
      });
      ctx.strokeStyle = color;
      ctx.lineWidth = ratio;
      ctx.stroke();
    };
    line(busyMs, 'rgba(154,160,166,0.8)');
    line(frameMs, '#7cc4fa');
  }

  const CAPS = ['hasCfg', 'hasDadAlpha', 'roleConditioning', 'supportsTokenOutput', 'tokenLoopbackActive', 'logitGuidance'];
  bridge.subscribe(['settings', 'latency', 'capabilities', 'encoderStatus'], (s) => {
    engine.textContent = '';
    const st = s.settings && typeof s.settings === 'object' ? s.settings : {};
    const l = s.latency && typeof s.latency === 'object' ? s.latency : {};
    const c = s.capabilities && typeof s.capabilities === 'object' ? s.capabilities : {};
    const row = (k, v) => engine.append(h('dt', null, k), h('dd', null, v));
    row('Buffer', typeof st.bufferSize === 'number' ? st.bufferSize + ' frames' : '–');
    row('Cushion', typeof st.virtualCapacity === 'number' ? st.virtualCapacity + ' samples' : '–');
    row('Latency', fmt(l.inLatencyMs, 1, 'ms') + ' in · ' + fmt(l.outLatencyMs, 1, 'ms') + ' out');
    row('Capabilities', CAPS.filter((k) => c[k] === true).join(', ') || 'none');
    row('Encoder', String(typeof s.encoderStatus === 'number' ? s.encoderStatus : '–'));
  });
})();
