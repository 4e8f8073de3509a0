// Banners: the update offer, one error banner per kind ("errors" of the slow
// state), the last error text when no kind holds it (for example a missing
// demo), and errors sent as events (a failed preset save).
(function () {
  'use strict';

  const { bridge, ui } = window.Tamboril;
  const { $, h, setText, show } = ui;

  // --- Update -------------------------------------------------------------
  const updateBanner = $('#update-banner');
  let laterVersion = null;

  function renderUpdate(s) {
    const u = s.update;
    const valid = u && typeof u === 'object' && typeof u.version === 'string';
    if (!valid || laterVersion === u.version) {
      show(updateBanner, false);
      return;
    }
    setText($('#update-title'), 'Tamboril ' + u.version + ' is available.');
    const box = $('#update-releases');
    box.textContent = '';
    const releases = Array.isArray(u.releases) ? u.releases : [];
    for (const r of releases) {
      if (!r || typeof r !== 'object') continue;
      const notes = Array.isArray(r.notes) ? r.notes.filter((n) => typeof n === 'string') : [];
      box.append(h('div', { class: 'release' },
        h('strong', null, String(r.version || '')),
        notes.length ? h('ul', null, notes.map((n) => h('li', null, n))) : h('p', { class: 'dim' }, 'No notes.')));
    }
    show($('#update-notes'), releases.length > 0);
    show(updateBanner, true);
  }
  bridge.subscribe(['update'], renderUpdate);
  $('#update-download').addEventListener('click', () => bridge.post('openUpdateDownload'));
  $('#update-skip').addEventListener('click', () => {
    bridge.post('skipUpdate');
    laterVersion = bridge.state.update && bridge.state.update.version;
    show(updateBanner, false);
  });
  $('#update-later').addEventListener('click', () => {
    laterVersion = bridge.state.update && bridge.state.update.version;
    show(updateBanner, false);
  });

  // --- Errors -------------------------------------------------------------
  const holder = $('#error-banners');
  const KIND_TITLES = {
    audioDevice: 'Audio',
    model: 'Model',
    inputFile: 'Input file',
    preset: 'Preset',
    general: 'Note',
  };
  const dismissed = Object.create(null);  // id -> message dismissed

  function banner(kind, message) {
    const id = 'error-' + kind;
    let el = document.getElementById(id);
    if (!message || dismissed[id] === message) {
      if (el) el.remove();
      return;
    }
    if (!el) {
      el = h('div', { id: id, class: 'banner error', role: 'alert', dataset: { kind: kind } },
        h('div', { class: 'banner-text' }, h('strong', null, (KIND_TITLES[kind] || kind) + ': '), h('span', { class: 'message' })),
        h('div', { class: 'banner-actions' },
          h('button', { type: 'button', class: 'ghost dismiss', 'aria-label': 'Dismiss', onclick: () => {
            dismissed[id] = el.dataset.message;
            el.remove();
          } }, 'Dismiss')));
      holder.append(el);
    }
    el.dataset.message = message;
    setText($('.message', el), message);
  }

  function renderErrors(s) {
    const errors = s.errors && typeof s.errors === 'object' ? s.errors : {};
    const shown = new Set();
    for (const kind of Object.keys(errors)) {
      const message = typeof errors[kind] === 'string' ? errors[kind] : '';
      banner(kind, message);
      if (message) shown.add(message);
    }
    for (const el of Array.from(holder.children)) {
      const kind = el.dataset.kind;
      if (kind in KIND_TITLES && kind !== 'preset' && kind !== 'general' && !(kind in errors)) el.remove();
    }
    // The last error text stays after its kind is cleared: show it only when
    // no kind holds it (a demo that is missing, for example).
    const last = typeof s.error === 'string' ? s.error : '';
    const stale = lastKindMessages.has(last);
    banner('general', last && !shown.has(last) && !stale ? last : '');
    for (const m of shown) lastKindMessages.add(m);
  }
  const lastKindMessages = new Set();
  bridge.subscribe(['errors', 'error'], renderErrors);

  bridge.onEvent('error', (v) => {
    if (!v || typeof v !== 'object') return;
    const kind = typeof v.kind === 'string' && v.kind ? v.kind : 'general';
    const message = typeof v.message === 'string' ? v.message : '';
    delete dismissed['error-' + kind];
    banner(kind, message);
  });
})();
