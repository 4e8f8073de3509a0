// Transport: play and stop (also the space bar), restart, mute, volume, the
// loading state, the silence countdown and the timeline reset.
(function () {
  'use strict';

  const { bridge, ui } = window.Tamboril;
  const { $, setText } = ui;

  const play = $('#play');
  const playLabel = $('.play-label', play);
  const loading = $('#status-loading');
  const silence = $('#silence');
  const timelineNote = $('#timeline-note');
  const modelName = $('#model-name');

  function isPlaying() { return bridge.state.isPlaying === true; }

  function togglePlay() {
    bridge.post('togglePlay', { value: !isPlaying() });
  }
  play.addEventListener('click', togglePlay);
  $('#reset-model').addEventListener('click', () => bridge.post('resetModel'));

  // The space bar plays and stops, except while typing: text fields (and
  // selects, which search by typed text) keep their space.
  function typingInto(el) {
    if (!el) return false;
    if (el.isContentEditable) return true;
    const tag = el.tagName;
    if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
    if (tag !== 'INPUT') return false;
    const type = (el.getAttribute('type') || 'text').toLowerCase();
    return !['button', 'submit', 'reset', 'checkbox', 'radio', 'range', 'color', 'file', 'image'].includes(type);
  }
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== ' ' && ev.code !== 'Space') return;
    if (ev.ctrlKey || ev.altKey || ev.metaKey) return;
    if (typingInto(ev.target) || typingInto(document.activeElement)) return;
    ev.preventDefault();  // no button activation, no scrolling
    if (!ev.repeat) togglePlay();
  });
  // A focused button would also act on the key-up of space.
  document.addEventListener('keyup', (ev) => {
    if ((ev.key === ' ' || ev.code === 'Space') && !typingInto(ev.target)) ev.preventDefault();
  });

  const mute = ui.paramToggle(58, 'Mute', { title: 'Hold the generated output silent; ends a running countdown' });
  $('#mute-slot').replaceWith(mute.row);
  mute.row.classList.add('mute');


  bridge.subscribe(['isPlaying'], (s) => {
    const on = s.isPlaying === true;
    ui.setPressed(play, on);
    play.classList.toggle('on', on);
    setText(playLabel, on ? 'Stop' : 'Play');
  });

  // One slot under the model name: loading, else a just-reset timeline,
  // else the countdown.
  let noteShown = false;
  function renderStatus() {
    const s = bridge.state;
    const isLoading = s.isLoading === true;
    loading.classList.toggle('visible', isLoading);
    timelineNote.classList.toggle('visible', !isLoading && noteShown);
    silence.classList.toggle('visible', !isLoading && !noteShown && typeof s.silenceCountdown === 'number');
  }
  bridge.subscribe(['isLoading'], renderStatus);

  bridge.subscribe(['settings'], (s) => {
    const name = s.settings && typeof s.settings.modelName === 'string' ? s.settings.modelName : '';
    setText(modelName, name || 'No model');
    modelName.classList.toggle('dim', !name);
  });

  // The countdown: armed (the full count, waiting for play) or counting.
  bridge.subscribe(['silenceCountdown', 'silenceCountdownStarted'], (s) => {
    const n = s.silenceCountdown;
    renderStatus();
    if (typeof n !== 'number') {
      setText(silence, '');
      return;
    }
    const started = s.silenceCountdownStarted === true;
    silence.classList.toggle('counting', started);
    silence.classList.toggle('armed', !started);
    setText(silence, started ? 'Output in ' + n + ' s' : 'Silence ' + n + ' s');
    silence.title = started ? 'The output starts when the countdown ends'
      : 'The output stays silent for ' + n + ' s after play starts';
  });

  let noteTimer = 0;
  bridge.onEvent('timelineReset', () => {
    noteShown = true;
    renderStatus();
    clearTimeout(noteTimer);
    noteTimer = setTimeout(() => {
      noteShown = false;
      renderStatus();
    }, 2500);
  });

  window.Tamboril.transport = { togglePlay, typingInto };
})();
