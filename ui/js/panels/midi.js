// MIDI activity: the last note or controller from any MIDI source, with a
// light that flashes on each message, and the recent ones in the developer
// drawer. Channels are shown 1 to 16.
(function () {
  'use strict';

  const { bridge, ui } = window.Tamboril;
  const { $, h, setText } = ui;

  const led = $('#midi-led');
  const last = $('#midi-last');
  const recent = $('#midi-log');
  const RECENT = 12;
  let ledTimer = 0;

  function describe(e) {
    const ch = typeof e.channel === 'number' ? ' · ch ' + (e.channel + 1) : '';
    if (e.type === 'note') return 'Note ' + e.number + ' · ' + e.value + ch;
    if (e.type === 'cc') return 'CC ' + e.number + ' · ' + e.value + ch;
    return String(e.type) + ' ' + e.number + ' · ' + e.value + ch;
  }

  bridge.onEvent('midiEvent', (e) => {
    if (!e || typeof e !== 'object') return;
    const text = describe(e);
    setText(last, text);
    last.title = text;
    led.classList.add('on');
    led.dataset.events = String(Number(led.dataset.events || 0) + 1);
    clearTimeout(ledTimer);
    ledTimer = setTimeout(() => led.classList.remove('on'), 150);
    recent.prepend(h('li', null, text));
    while (recent.childElementCount > RECENT) recent.lastElementChild.remove();
  });
})();
