// Input: the live input, an audio file in its place, or one of the demos.
(function () {
  'use strict';

  const { bridge, ui } = window.Tamboril;
  const { $, h } = ui;

  $('#input-pick').addEventListener('click', () => bridge.post('pickInputFile'));
  $('#input-clear').addEventListener('click', () => bridge.post('clearInputFile'));
  for (const n of [1, 2, 3]) {
    $('#demo-' + n).addEventListener('click', () => bridge.post('startDemo', { index: n }));
  }

  bridge.subscribe(['settings'], (s) => {
    const settings = s.settings && typeof s.settings === 'object' ? s.settings : {};
    const file = typeof settings.inputFile === 'string' ? settings.inputFile : '';
    const demo = typeof settings.demo === 'number' ? settings.demo : null;
    const source = $('#input-source');
    source.textContent = '';
    if (demo !== null) {
      source.append(h('span', { class: 'kind' }, 'Demo'), h('span', { class: 'name' }, 'Demo ' + demo));
    } else if (file) {
      source.append(h('span', { class: 'kind' }, 'File'), h('span', { class: 'name', title: file }, ui.baseName(file)));
    } else {
      source.append(h('span', { class: 'kind live' }, 'Live'), h('span', { class: 'name' }, 'Audio input device'));
    }
    source.dataset.source = demo !== null ? 'demo' : file ? 'file' : 'live';
    $('#input-clear').disabled = !file;
    for (const n of [1, 2, 3]) ui.setPressed($('#demo-' + n), demo === n);
  });
})();
