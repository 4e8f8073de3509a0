// Generation: sampling, guidance scales, DAD alpha, levels, audio loopback
// and the silence after start. Ranges come from "paramSpecs"; rows the
// running model does not take are hidden by "capabilities".
(function () {
  'use strict';

  const { bridge, ui } = window.Tamboril;
  const { $, show } = ui;

  const gainFormat = { unit: 'dB' };

  // [address, group, options, capability test]
  const ROWS = [
    [0, 'gen-sampling', { label: 'Temperature' }],
    [1, 'gen-sampling', { label: 'Top-k' }],
    [3, 'gen-guidance', { label: 'Style' }, (c) => c.hasCfg],
    [49, 'gen-guidance', { label: 'Audio' }, (c) => c.hasCfg],
    [50, 'gen-guidance', { label: 'Role' }, (c) => c.hasCfg && c.roleConditioning],
    [56, 'gen-dad', { label: 'Alpha' }, (c) => c.hasDadAlpha],
    [63, 'gen-levels', { label: 'Volume', id: 'volume' }],
    [67, 'gen-levels', Object.assign({ label: 'Input gain' }, gainFormat)],
    [68, 'gen-levels', Object.assign({ label: 'Output gain' }, gainFormat)],
    [53, 'gen-loopback', { label: 'Model gain', disabled: () => tokenLoopback() }],
    [55, 'gen-loopback', { label: 'Input gain', disabled: () => tokenLoopback() }],
    [66, 'gen-silence', { label: 'Countdown', unit: 's', hint: 'Seconds the output stays silent after play starts or the model restarts' }],
  ];

  function caps() {
    const c = bridge.state.capabilities;
    return c && typeof c === 'object' ? c : {};
  }
  function tokenLoopback() { return caps().tokenLoopbackActive === true; }

  const controls = [];
  const loopbackToggle = ui.paramToggle(52, 'Audio loopback', { title: 'Feed the generated output back into the model input' });
  $('#gen-loopback').append(loopbackToggle.row);

  for (const [addr, group, opts, test] of ROWS) {
    const control = ui.paramSlider(addr, opts);
    $('#' + group).append(control.row);
    controls.push({ control, test });
  }
  $('#reset-generation').addEventListener('click', () => bridge.post('resetGenerationParams'));

  bridge.subscribe(['capabilities'], () => {
    const c = caps();
    for (const { control, test } of controls) {
      if (test) show(control.row, !!test(c));
    }
    show($('#cap-note-guidance'), !c.hasCfg);
    show($('#cap-note-dad'), !c.hasDadAlpha);
    show($('#token-loopback'), c.tokenLoopbackActive === true);
    ui.updateParamControls();
  });
  show($('#cap-note-guidance'), true);
  show($('#cap-note-dad'), true);
  for (const { control, test } of controls) if (test) show(control.row, false);
})();
