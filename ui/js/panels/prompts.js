// Style: the text prompt, an audio clip as prompt, the current prompt, the
// text encoder's status, the style tokens, the style variants with their
// automatic steps, and the style resolution.
(function () {
  'use strict';

  const { bridge, ui } = window.Tamboril;
  const { $, h, setText } = ui;

  const form = $('#prompt-form');
  const field = $('#prompt-text');
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    bridge.post('textPrompt', { value: field.value.trim() });
  });
  $('#prompt-clear').addEventListener('click', () => {
    field.value = '';
    bridge.post('clearPrompt');
  });
  $('#prompt-audio').addEventListener('click', () => bridge.post('loadAudioPrompt'));

  const mapper = ui.paramToggle(65, 'Text mapper', { title: 'Pass text prompts through the mapper model' });
  $('#mapper-slot').replaceWith(mapper.row);

  // --- The current prompt, in its four forms ---
  const current = $('#prompt-current');
  const KIND_LABELS = { text: 'Text', preset: 'Preset', audio: 'Audio clip', unsaved: 'Unsaved' };
  bridge.subscribe(['currentPrompt'], (s) => {
    const p = s.currentPrompt;
    current.textContent = '';
    if (!p || typeof p !== 'object') {
      current.className = 'current-prompt none';
      current.append(h('span', { class: 'dim' }, 'No prompt: the model picks its own style.'));
      return;
    }
    const kind = typeof p.kind === 'string' ? p.kind : '';
    const name = typeof p.name === 'string' ? p.name : '';
    current.className = 'current-prompt kind-' + kind;
    current.append(h('span', { class: 'kind' }, KIND_LABELS[kind] || kind || 'Prompt'));
    current.append(h('span', { class: 'name' }, kind === 'text' ? '“' + name + '”' : name || '(untitled)'));
    if (kind === 'audio' && typeof p.filename === 'string') current.append(h('span', { class: 'dim file' }, p.filename));
    if (Array.isArray(p.roles) && p.roles.length) {
      current.append(h('span', { class: 'chips' }, p.roles.map((r) => h('span', { class: 'chip' }, String(r)))));
    }
    if (kind === 'unsaved') current.append(h('span', { class: 'hint' }, 'Its preset was deleted; save it to keep it.'));
  });

  // --- Encoder status ---
  const status = $('#encoder-status');
  const STATUS = { 0: ['', ''], 1: ['Encoding…', 'busy'], 2: ['Ready', 'ok'], 3: ['Encoding failed', 'error'] };
  bridge.subscribe(['encoderStatus'], (s) => {
    const [label, cls] = STATUS[s.encoderStatus] || STATUS[0];
    setText(status, label);
    status.className = 'badge ' + cls;
    status.dataset.status = String(s.encoderStatus);
  });

  // --- Tokens: 12 levels, each a code 0..1023 or masked (-1) ---
  const tokens = $('#tokens');
  const styleRow = h('div', { class: 'token-row', id: 'tokens-style' }, h('span', { class: 'token-label' }, 'Style'));
  const modelRow = h('div', { class: 'token-row', id: 'tokens-model' }, h('span', { class: 'token-label' }, 'Model'));
  tokens.append(styleRow, modelRow);
  // Style tokens are masked at -1; model cells at 6 (token + 7 otherwise).
  function fillRow(row, values, maskedBelow) {
    const list = Array.isArray(values) ? values : [];
    const cells = Array.from(row.querySelectorAll('.token'));
    for (let i = 0; i < 12; i++) {
      let cell = cells[i];
      if (!cell) {
        cell = h('span', { class: 'token' });
        row.append(cell);
      }
      const v = list[i];
      const masked = typeof v !== 'number' || v < maskedBelow;
      setText(cell, masked ? '·' : String(v));
      cell.classList.toggle('masked', masked);
      cell.title = 'Level ' + (i + 1) + (masked ? ': free' : ': ' + v);
    }
  }
  bridge.subscribe(['quarnTokens'], (s) => fillRow(styleRow, s.quarnTokens, 0));
  bridge.subscribe(['quarnModelTokens'], (s) => fillRow(modelRow, s.quarnModelTokens, 7));
  fillRow(styleRow, [], 0);
  fillRow(modelRow, [], 7);

  // --- Variants 59/60/61 with automatic steps 69/70/71 and interval 72 ---
  const variants = $('#variants');
  const NAMES = [[59, 69, 'Variant'], [60, 70, 'Sub-variant'], [61, 71, 'Fine variant']];
  for (const [addr, autoAddr, label] of NAMES) {
    const id = 'param-' + addr;
    const input = h('input', { type: 'number', id: id, class: 'num wide', min: 0, max: 1023, step: 1 });
    ui.trackEditing(input);
    const post = () => {
      const spec = ui.paramSpec(addr);
      ui.postParam(addr, ui.snap(input.value, spec));
    };
    input.addEventListener('change', post);
    const auto = ui.paramToggle(autoAddr, 'Auto', { title: 'Step this variant automatically' });
    const row = h('div', { class: 'variant-row' }, h('label', { for: id }, label), input, auto.row);
    variants.append(row);
    bridge.subscribe(['params'], () => {
      const v = ui.paramValue(addr);
      if (typeof v === 'number' && !ui.isEditing(input)) input.value = String(v);
    });
  }
  const intervalId = 'param-72';
  const interval = h('input', { type: 'number', id: intervalId, class: 'num wide', min: 0.1, step: 0.1 });
  ui.trackEditing(interval);
  interval.addEventListener('change', () => {
    const v = Number(interval.value);
    ui.postParam(72, Number.isFinite(v) ? Math.max(0.1, Number(v.toFixed(2))) : 1);
  });
  variants.append(h('div', { class: 'variant-row' }, h('label', { for: intervalId }, 'Step every'),
    h('span', { class: 'num-wrap' }, interval, h('span', { class: 'unit' }, 's'))));
  bridge.subscribe(['params'], () => {
    const v = ui.paramValue(72);
    if (typeof v === 'number' && !ui.isEditing(interval)) interval.value = String(Number(v.toFixed(2)));
  });

  const resolution = ui.paramSlider(62, { label: 'Resolution', hint: 'How many token levels the style fixes; 0 leaves the style free' });
  $('#resolution-slot').replaceWith(resolution.row);
})();
