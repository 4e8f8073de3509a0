// Audio devices: input and output device, the input channels, latencies, the
// I/O offset (measured or estimated, per device pair) and the buffering and
// loopback settings that restart the model.
(function () {
  'use strict';

  const { bridge, ui } = window.Tamboril;
  const { $, h, setText, show } = ui;

  const inputSelect = $('#input-device');
  const outputSelect = $('#output-device');
  const channelSelect = $('#param-54');
  const FRAME_MS = 40;

  function deviceList(v) {
    return Array.isArray(v) ? v.filter((d) => d && typeof d === 'object' && typeof d.id === 'number') : [];
  }

  function fillDevices(select, devices, emptyLabel) {
    const wanted = devices.map((d) => String(d.id) + '\u0000' + String(d.name) + '\u0000' + d.channels);
    if (select.dataset.list !== wanted.join('\n')) {
      select.dataset.list = wanted.join('\n');
      select.textContent = '';
      if (devices.length === 0) select.append(h('option', { value: '' }, emptyLabel));
      for (const d of devices) {
        const ch = typeof d.channels === 'number' ? ' (' + d.channels + ' ch)' : '';
        select.append(h('option', { value: String(d.id) }, String(d.name || 'Device ' + d.id) + ch));
      }
    }
    const chosen = devices.find((d) => d.selected === true);
    if (!ui.isEditing(select)) select.value = chosen ? String(chosen.id) : devices.length ? '' : '';
    select.disabled = devices.length === 0;
  }

  inputSelect.addEventListener('change', () => {
    if (inputSelect.value !== '') bridge.post('setInputDevice', { id: Number(inputSelect.value) });
  });
  outputSelect.addEventListener('change', () => {
    if (outputSelect.value !== '') bridge.post('setOutputDevice', { id: Number(outputSelect.value) });
  });
  $('#devices-refresh').addEventListener('click', () => bridge.post('listDevices'));

  // Input channel mode: 0 the first two channels, n > 0 channel n alone on
  // both sides, -n the pair that starts at channel n.
  function channelOptions(channels) {
    const c = typeof channels === 'number' && channels > 0 ? channels : 2;
    const out = [[0, c >= 2 ? 'Channels 1 + 2' : 'Channel 1']];
    for (let k = 1; k <= c; k++) out.push([k, 'Channel ' + k + ' (mono)']);
    for (let j = 1; j + 1 < c; j++) out.push([-(j + 1), 'Channels ' + (j + 1) + ' + ' + (j + 2)]);
    return out;
  }
  function renderChannels(s) {
    const dev = deviceList(s.inputDevices).find((d) => d.selected === true);
    const opts = channelOptions(dev ? dev.channels : 2);
    const mode = ui.paramValue(54);
    if (typeof mode === 'number' && !opts.some(([v]) => v === mode)) opts.push([mode, 'Mode ' + mode]);
    const key = opts.map(([v]) => v).join(',');
    if (channelSelect.dataset.list !== key) {
      channelSelect.dataset.list = key;
      channelSelect.textContent = '';
      for (const [v, label] of opts) channelSelect.append(h('option', { value: String(v) }, label));
    }
    if (typeof mode === 'number' && !ui.isEditing(channelSelect)) channelSelect.value = String(mode);
  }
  channelSelect.addEventListener('change', () => ui.postParam(54, Number(channelSelect.value)));

  bridge.subscribe(['inputDevices'], (s) => fillDevices(inputSelect, deviceList(s.inputDevices), 'No input device'));
  bridge.subscribe(['outputDevices'], (s) => fillDevices(outputSelect, deviceList(s.outputDevices), 'No output device'));
  bridge.subscribe(['inputDevices', 'params'], renderChannels);

  bridge.subscribe(['latency', 'settings'], (s) => {
    const l = s.latency && typeof s.latency === 'object' ? s.latency : {};
    const buffer = s.settings && typeof s.settings.bufferSize === 'number' ? s.settings.bufferSize : null;
    const ms = (v) => (typeof v === 'number' ? v.toFixed(1) + ' ms' : '–');
    setText($('#latency'), 'In ' + ms(l.inLatencyMs) + ' · Out ' + ms(l.outLatencyMs) + (buffer !== null ? ' · Buffer ' + buffer : ''));
  });

  // --- I/O offset ---
  function fileInput() {
    const s = bridge.state.settings;
    return !!(s && typeof s.inputFile === 'string' && s.inputFile);
  }
  function offsetSlider(id) {
    const readout = h('span', { class: 'unit ms', id: id + '-ms' });
    const control = ui.paramSlider(51, {
      id: id,
      label: 'Frames',
      extra: readout,
      disabled: fileInput,
      hint: 'Delay of the generated audio, in 40 ms frames',
    });
    bridge.subscribe(['params'], () => {
      const v = ui.paramValue(51);
      setText(readout, typeof v === 'number' ? '= ' + Math.round(v * FRAME_MS) + ' ms' : '');
    });
    return control;
  }
  $('#io-offset-slot').replaceWith(offsetSlider('param-51').row);
  $('#cal-manual-offset-slot').replaceWith(offsetSlider('cal-manual-offset').row);

  bridge.subscribe(['ioOffsetEstimated'], (s) => show($('#io-estimated'), s.ioOffsetEstimated === true));
  bridge.subscribe(['settings'], () => {
    show($('#io-file-note'), fileInput());
    $('#io-apply-estimate').disabled = fileInput();
  });
  $('#io-apply-estimate').addEventListener('click', () => bridge.post('applyEstimatedOffset'));

  const recalled = $('#io-recalled');
  let recalledTimer = 0;
  bridge.onEvent('ioOffsetRecalled', (v) => {
    if (typeof v !== 'number') return;
    setText(recalled, 'Recalled the saved offset for these devices: ' + v.toFixed(2) + ' frames (' + Math.round(v * FRAME_MS) + ' ms).');
    show(recalled, true);
    clearTimeout(recalledTimer);
    recalledTimer = setTimeout(() => show(recalled, false), 20000);
  });
  bridge.onSent((m) => {
    if (m.type === 'setInputDevice' || m.type === 'setOutputDevice') show(recalled, false);
  });

  // --- Buffering and loopback settings (each restarts the model) ---
  const capacity = $('#set-capacity');
  const loopGain = $('#set-loopback-gain');
  const loopTokens = $('#set-loopback-tokens');
  ui.trackEditing(capacity);
  ui.trackEditing(loopGain);
  capacity.addEventListener('change', () => {
    const v = Math.round(Number(capacity.value));
    if (Number.isFinite(v) && v > 0) bridge.post('setSettings', { virtualCapacity: v });
  });
  loopGain.addEventListener('change', () => {
    const v = Number(loopGain.value);
    if (Number.isFinite(v) && v >= 0) bridge.post('setSettings', { loopbackGain: Number(v.toFixed(3)) });
  });
  loopTokens.addEventListener('click', () => {
    const on = !(bridge.state.settings && bridge.state.settings.loopbackTokens === true);
    bridge.post('setSettings', { loopbackTokens: on });
  });
  bridge.subscribe(['settings', 'capabilities'], (s) => {
    const st = s.settings && typeof s.settings === 'object' ? s.settings : {};
    if (typeof st.virtualCapacity === 'number' && !ui.isEditing(capacity)) capacity.value = String(st.virtualCapacity);
    if (typeof st.loopbackGain === 'number' && !ui.isEditing(loopGain)) loopGain.value = String(Number(st.loopbackGain.toFixed(3)));
    const on = st.loopbackTokens === true;
    ui.setPressed(loopTokens, on);
    setText(loopTokens, on ? 'On' : 'Off');
    const supported = !!(s.capabilities && s.capabilities.supportsTokenOutput === true);
    loopTokens.disabled = !supported && !on;
    loopTokens.title = supported ? 'Loop the model’s own tokens back as its input' : 'This model has no token output';
  });
})();
