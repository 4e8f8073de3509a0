// Calibration of the I/O offset: automatic (a sweep or a click train played
// through the output and recorded from the input) or by ear (manual), with
// its progress, its log and its result as a person reads it.
(function () {
  'use strict';

  const { bridge, ui } = window.Tamboril;
  const { $, h, setText, show } = ui;

  // Minimum peak sharpness the measurement must reach, per method. The click
  // train's peak is blunter than the sweep's, so it gets its own floor.
  const SWEEP_MIN_SHARPNESS = 2.0;
  // Through a real loopback the click train's sharpness stays near 1.31 at
  // every delay and noise level, so its floor sits just below that; a
  // smeared peak still fails.
  const PULSE_MIN_SHARPNESS = 1.2;
  const DEFAULT_WARMSTART_MS = 1000;
  const MIN_ENERGY_RATIO = 10;
  const LOG_LIMIT = 300;
  const FRAME_MS = 40;

  const mode = $('#cal-mode');
  const start = $('#cal-start');
  const cancel = $('#cal-cancel');
  const warmstart = $('#cal-warmstart');
  const fullModel = $('#cal-full-model');
  const sharpness = $('#cal-min-sharpness');
  const advanced = $('#cal-advanced');
  const manualBox = $('#cal-manual');
  const progressRow = $('#cal-progress-row');
  const progress = $('#cal-progress');
  const bar = $('.bar', progress);
  const statusText = $('#cal-status');
  const resultBox = $('#cal-result');
  const log = $('#cal-log');

  let sharpnessEdited = false;
  let lastStart = null;  // {mode, minSharpness} of the run in progress or last run

  function defaultSharpness(m) { return m === 'pulse' ? PULSE_MIN_SHARPNESS : SWEEP_MIN_SHARPNESS; }

  function applyMode() {
    const m = mode.value;
    if (!sharpnessEdited) sharpness.value = defaultSharpness(m).toFixed(1);
    show(advanced, m !== 'manual');
  }
  mode.addEventListener('change', () => {
    sharpnessEdited = false;
    applyMode();
    ui.setPref('calibrationMode', mode.value);
  });
  sharpness.addEventListener('input', () => { sharpnessEdited = true; });
  fullModel.addEventListener('click', () => {
    const on = fullModel.getAttribute('aria-pressed') !== 'true';
    ui.setPressed(fullModel, on);
    setText(fullModel, on ? 'On' : 'Off');
  });
  advanced.addEventListener('toggle', () => {
    if (ui.getPref('calibrationAdvanced', false) !== advanced.open) ui.setPref('calibrationAdvanced', advanced.open);
  });
  ui.onPrefs((p) => {
    if (typeof p.calibrationMode === 'string' && Array.from(mode.options).some((o) => o.value === p.calibrationMode)) {
      mode.value = p.calibrationMode;
    }
    advanced.open = p.calibrationAdvanced === true;
    applyMode();
  });
  applyMode();

  function number(input, fallback) {
    const v = Number(input.value);
    return input.value.trim() !== '' && Number.isFinite(v) ? v : fallback;
  }

  start.addEventListener('click', () => {
    const m = mode.value;
    clearLog();
    if (m === 'manual') {
      lastStart = { mode: m };
      bridge.post('startCalibration', { mode: m });
      return;
    }
    const minSharpness = Number(Math.max(0, number(sharpness, defaultSharpness(m))).toFixed(2));
    const warm = Math.round(Math.max(0, number(warmstart, DEFAULT_WARMSTART_MS)));
    lastStart = { mode: m, minSharpness: minSharpness };
    bridge.post('startCalibration', {
      mode: m,
      warmstartMs: warm,
      fullModelPipeline: fullModel.getAttribute('aria-pressed') === 'true',
      minSharpness: minSharpness,
    });
  });
  cancel.addEventListener('click', () => bridge.post('cancelCalibration'));
  $('#cal-confirm').addEventListener('click', () => bridge.post('confirmManualCalibration'));
  $('#cal-log-clear').addEventListener('click', clearLog);

  function renderRunning(s) {
    const busy = s.isCalibrating === true;
    const haveModel = !!(s.settings && typeof s.settings.modelName === 'string' && s.settings.modelName);
    start.disabled = busy || s.isLoading === true || !haveModel;
    start.title = !haveModel ? 'Load a model first' : busy ? 'A calibration is running' : '';
    mode.disabled = busy;
    show(cancel, busy);
    show(manualBox, busy && lastStart !== null && lastStart.mode === 'manual');
  }
  bridge.subscribe(['isCalibrating', 'isLoading', 'settings'], renderRunning);

  bridge.subscribe(['calibrationProgress'], (s) => {
    const p = s.calibrationProgress;
    const on = p && typeof p === 'object' && typeof p.progress === 'number';
    show(progressRow, !!on);
    const f = on ? Math.max(0, Math.min(1, p.progress)) : 0;
    bar.style.transform = 'scaleX(' + f.toFixed(4) + ')';
    progress.setAttribute('aria-valuenow', String(Math.round(f * 100)));
    setText(statusText, on && typeof p.status === 'string' ? p.status : '');
  });

  // --- The result, as a person reads it ---
  function fixed(v, digits) { return typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) : '–'; }

  function verdict(r) {
    if (r.success !== true) return ['fail', 'Not trustworthy'];
    if (r.manual === true) return ['manual', 'Set by ear'];
    const floor = lastStart && typeof lastStart.minSharpness === 'number' ? lastStart.minSharpness : SWEEP_MIN_SHARPNESS;
    const close = (typeof r.energyRatio === 'number' && r.energyRatio < 2 * MIN_ENERGY_RATIO) ||
      (typeof r.peakSharpness === 'number' && r.peakSharpness < 1.25 * floor);
    return close ? ['close', 'Usable, close to the limits'] : ['good', 'Trustworthy'];
  }

  bridge.subscribe(['calibrationResult'], (s) => {
    const r = s.calibrationResult;
    resultBox.textContent = '';
    if (!r || typeof r !== 'object') {
      show(resultBox, false);
      return;
    }
    const [cls, label] = verdict(r);
    resultBox.className = 'cal-result ' + cls;
    resultBox.append(h('div', { class: 'verdict', id: 'cal-verdict' }, label));
    const facts = h('dl', { class: 'facts' });
    const fact = (k, v) => facts.append(h('dt', null, k), h('dd', null, v));
    const measured = typeof r.hardwareRtlMs === 'number';
    if (measured) {
      fact('Round trip', fixed(r.hardwareRtlMs, 1) + ' ms (' + fixed(r.hardwareRtlFrames, 2) + ' frames)');
    }
    if (typeof r.suggestedOffsetFrames === 'number') {
      const applied = r.success === true ? ' (applied)' : '';
      fact(r.manual === true ? 'Offset' : 'Suggested offset',
        fixed(r.suggestedOffsetFrames, 2) + ' frames = ' + Math.round(r.suggestedOffsetFrames * FRAME_MS) + ' ms' + applied);
    }
    if (measured && r.manual !== true) {
      fact('Quality', 'peak ratio ' + fixed(r.peakRatio, 1) + ' · energy ratio ' + fixed(r.energyRatio, 1) +
        ' · sharpness ' + fixed(r.peakSharpness, 2));
    }
    resultBox.append(facts);
    if (r.success !== true) {
      const err = typeof r.error === 'string' && r.error ? r.error : 'The measurement failed.';
      resultBox.append(h('p', { class: 'error-text' }, measured ? err : 'Could not start: ' + err));
    }
    show(resultBox, true);
  });

  // --- Log ---
  function clearLog() { log.textContent = ''; }
  bridge.onEvent('calibrationLog', (e) => {
    if (!e || typeof e !== 'object') return;
    const level = ['info', 'warn', 'error', 'success'].includes(e.level) ? e.level : 'info';
    const li = h('li', { class: 'level-' + level, title: level },
      h('time', null, ui.formatClock(e.timestamp).slice(0, 8)),
      h('span', { class: 'sr-only' }, level + ': '),
      h('span', { class: 'msg' }, typeof e.message === 'string' ? e.message : ''));
    const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    log.append(li);
    while (log.childElementCount > LOG_LIMIT) log.firstElementChild.remove();
    if (atEnd) log.scrollTop = log.scrollHeight;
  });

  window.Tamboril.calibration = { SWEEP_MIN_SHARPNESS, PULSE_MIN_SHARPNESS };
})();
