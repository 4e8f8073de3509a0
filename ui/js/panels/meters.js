// Level meters and the output wave. Meters have a fixed size and move only
// their fill (a transform), so nothing around them shifts while they move.
// Input meters follow "inputLevels" (the idle meter, and the model input
// during play); output meters and the wave follow the "frame" events.
(function () {
  'use strict';

  const { bridge, ui } = window.Tamboril;
  const { $ } = ui;

  const FLOOR_DB = -60;
  const HOLD_MS = 1200;

  // Linear peak to a 0..1 position on a dB scale.
  function position(peak) {
    if (!(peak > 0)) return 0;
    const db = 20 * Math.log10(Math.min(peak, 1));
    return Math.max(0, Math.min(1, (db - FLOOR_DB) / -FLOOR_DB));
  }

  function makeMeter(id) {
    const el = $('#' + id);
    const fill = $('.fill', el);
    const hold = $('.hold', el);
    let holdPos = 0;
    let holdAt = 0;
    return {
      el,
      set(peak) {
        const p = typeof peak === 'number' && Number.isFinite(peak) ? Math.max(0, peak) : 0;
        const pos = position(p);
        // Clipping keeps the colour scale fixed along the meter.
        fill.style.clipPath = 'inset(0 ' + ((1 - pos) * 100).toFixed(2) + '% 0 0)';
        const now = performance.now();
        if (pos >= holdPos || now - holdAt > HOLD_MS) {
          holdPos = pos;
          holdAt = now;
        }
        hold.style.transform = 'translateX(' + (holdPos * 100).toFixed(2) + '%)';
        el.classList.toggle('clip', p >= 0.999);
        el.setAttribute('aria-valuenow', p.toFixed(3));
        el.dataset.level = p.toFixed(4);
      },
      idle(on) { el.classList.toggle('idle', on); },
    };
  }

  const inL = makeMeter('meter-in-l');
  const inR = makeMeter('meter-in-r');
  const outL = makeMeter('meter-out-l');
  const outR = makeMeter('meter-out-r');

  bridge.subscribe(['inputLevels'], (s) => {
    const levels = s.inputLevels;
    const on = levels && typeof levels === 'object';
    inL.set(on ? levels.peakL : 0);
    inR.set(on ? levels.peakR : 0);
    inL.idle(!on);
    inR.idle(!on);
  });

  // --- The wave: the last few seconds of 16-point frames, scrolling left. ---
  const canvas = $('#wave');
  const ctx = canvas.getContext('2d');
  const POINTS_PER_FRAME = 16;
  const FRAMES_SHOWN = 100;  // 4 s
  const outWave = new Float32Array(POINTS_PER_FRAME * FRAMES_SHOWN);
  const inWave = new Float32Array(POINTS_PER_FRAME * FRAMES_SHOWN);
  let framesHeld = 0;

  function fitCanvas() {
    const ratio = window.devicePixelRatio || 1;
    const w = Math.round(canvas.clientWidth * ratio) || canvas.width;
    const h = Math.round(canvas.clientHeight * ratio) || canvas.height;
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
  }

  function pushWave(target, wave) {
    target.copyWithin(0, POINTS_PER_FRAME);
    const base = target.length - POINTS_PER_FRAME;
    for (let i = 0; i < POINTS_PER_FRAME; i++) {
      const v = Array.isArray(wave) ? Number(wave[i]) : 0;
      target[base + i] = Number.isFinite(v) ? Math.max(-1, Math.min(1, v)) : 0;
    }
  }

  function trace(data, color, width) {
    const w = canvas.width;
    const mid = canvas.height / 2;
    const amp = mid * 0.92;
    const first = Math.max(0, data.length - framesHeld * POINTS_PER_FRAME);
    ctx.beginPath();
    for (let i = first; i < data.length; i++) {
      const x = (i / (data.length - 1)) * w;
      const y = mid - data[i] * amp;
      if (i === first) ctx.moveTo(x, y); else ctx.lineTo(x, y);
    }
    ctx.strokeStyle = color;
    ctx.lineWidth = width;
    ctx.stroke();
  }

  function draw() {
    fitCanvas();
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.fillStyle = 'rgba(255,255,255,0.06)';
    ctx.fillRect(0, Math.floor(canvas.height / 2), canvas.width, 1);
    if (framesHeld === 0) return;
    const ratio = window.devicePixelRatio || 1;
    trace(inWave, 'rgba(154,160,166,0.45)', ratio);
    trace(outWave, '#7cc4fa', 1.5 * ratio);
  }

  bridge.onEvent('frame', (f) => {
    if (!f || typeof f !== 'object') return;
    outL.set(f.outPeakL);
    outR.set(f.outPeakR);
    pushWave(outWave, f.waveOut);
    pushWave(inWave, f.waveIn);
    framesHeld = Math.min(FRAMES_SHOWN, framesHeld + 1);
    draw();
  });

  function clearWave() {
    outWave.fill(0);
    inWave.fill(0);
    framesHeld = 0;
    outL.set(0);
    outR.set(0);
    draw();
  }
  bridge.onEvent('timelineReset', clearWave);
  // Stopped: the output meters fall back to rest.
  bridge.subscribe(['isPlaying'], (s) => {
    if (s.isPlaying !== true) {
      outL.set(0);
      outR.set(0);
    }
  });
  window.addEventListener('resize', draw);
  draw();

  window.Tamboril.meters = { position };
})();
