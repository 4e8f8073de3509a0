// Presets: factory groups and the user's own, select, preview, save the
// current style with a title, rename, delete, and reorder the user's presets
// by dragging the handle or with the arrow keys on it.
(function () {
  'use strict';

  const { bridge, ui } = window.Tamboril;
  const { $, $$, h, setText } = ui;

  const groupsBox = $('#preset-groups');
  const saveForm = $('#preset-save-form');
  const saveTitle = $('#preset-save-title');
  const saveButton = $('#preset-save');
  const statusLine = $('#preset-status');
  let editing = null;      // id being renamed
  let renderPending = false;
  let justSaved = null;

  const ROLE_SHORT = { bass: 'B', drums: 'D', other: 'O' };

  function groups() {
    const list = bridge.state.promptPresets;
    return Array.isArray(list) ? list.filter((g) => g && typeof g === 'object') : [];
  }

  function userList() { return $('.preset-group.user .preset-list', groupsBox); }
  function userIds() { return $$('.preset', userList() || document.createElement('ul')).map((li) => li.dataset.id); }

  function postOrder(before) {
    const after = userIds();
    if (after.join('\n') !== before.join('\n')) bridge.post('reorderPresets', { ids: after });
  }

  function presetRow(p, user) {
    const id = String(p.id);
    const title = typeof p.title === 'string' && p.title ? p.title : id;
    const li = h('li', { class: 'preset', dataset: { id: id } });
    if (user) {
      const handle = h('button', { type: 'button', class: 'preset-handle', 'aria-label': 'Move ' + title + ' (arrow keys or drag)', title: 'Drag, or use the arrow keys, to reorder' }, '⠿');
      handle.addEventListener('keydown', (ev) => onHandleKey(ev, li));
      handle.addEventListener('pointerdown', (ev) => startDrag(ev, li, handle));
      li.append(handle);
      li.dataset.user = '';
    }
    const select = h('button', { type: 'button', class: 'preset-select', 'aria-pressed': 'false', title: 'Use this preset' }, title);
    select.addEventListener('click', () => bridge.post('selectPreset', { id: id }));
    li.append(select);
    const roles = Array.isArray(p.roles) ? p.roles.filter((r) => typeof r === 'string') : [];
    li.append(h('span', { class: 'roles', title: 'Roles: ' + (roles.join(', ') || 'none') },
      ['bass', 'drums', 'other'].map((r) => h('span', { class: 'role-dot' + (roles.includes(r) ? ' on' : '') }, ROLE_SHORT[r]))));
    if (p.hasPreview === true) {
      const preview = h('button', { type: 'button', class: 'preset-preview icon', 'aria-pressed': 'false', 'aria-label': 'Preview ' + title }, '▶');
      preview.addEventListener('click', () => {
        if (bridge.state.previewingPreset === id) bridge.post('stopPreview');
        else bridge.post('playPreview', { id: id });
      });
      li.append(preview);
    } else {
      li.append(h('span', { class: 'preview-space', 'aria-hidden': 'true' }));
    }
    if (user) {
      const rename = h('button', { type: 'button', class: 'preset-rename ghost small', 'aria-label': 'Rename ' + title }, 'Rename');
      rename.addEventListener('click', () => startRename(li, title));
      const del = h('button', { type: 'button', class: 'preset-delete ghost small', 'aria-label': 'Delete ' + title }, 'Delete');
      ui.confirmButton(del, 'Delete?', () => bridge.post('deletePreset', { id: id }));
      li.append(rename, del);
    }
    return li;
  }

  function render() {
    if (editing) {
      renderPending = true;
      return;
    }
    renderPending = false;
    // Keep the keyboard focus on the same control of the same preset.
    const active = document.activeElement;
    const activeRow = active && active.closest ? active.closest('.preset') : null;
    const focusId = activeRow ? activeRow.dataset.id : null;
    const focusClass = focusId ? Array.from(active.classList).find((c) => c.startsWith('preset-')) : null;

    groupsBox.textContent = '';
    for (const g of groups()) {
      const user = g.user === true;
      const presets = Array.isArray(g.presets) ? g.presets.filter((p) => p && typeof p === 'object' && p.id !== undefined) : [];
      const name = user ? 'My presets' : typeof g.name === 'string' && g.name ? g.name : 'Presets';
      const list = h('ul', { class: 'preset-list', 'aria-label': name });
      for (const p of presets) list.append(presetRow(p, user));
      const section = h('section', { class: 'preset-group' + (user ? ' user' : '') }, h('h3', null, name), list);
      if (user && presets.length === 0) section.append(h('p', { class: 'hint' }, 'Save the current style to start your own list.'));
      groupsBox.append(section);
    }
    decorate();
    if (focusId) {
      const row = $$('.preset', groupsBox).find((li) => li.dataset.id === focusId);
      const target = row && focusClass ? $('.' + focusClass, row) : null;
      if (target) target.focus();
    }
  }

  // Current preset, running preview and the newest save.
  function decorate() {
    const s = bridge.state;
    const cp = s.currentPrompt;
    const currentId = cp && typeof cp === 'object' && cp.kind === 'preset' && typeof cp.id === 'string' ? cp.id : null;
    for (const li of $$('.preset', groupsBox)) {
      const id = li.dataset.id;
      li.classList.toggle('current', id === currentId);
      ui.setPressed($('.preset-select', li), id === currentId);
      const preview = $('.preset-preview', li);
      if (preview) {
        const on = s.previewingPreset === id;
        ui.setPressed(preview, on);
        setText(preview, on ? '■' : '▶');
        preview.setAttribute('aria-label', (on ? 'Stop preview of ' : 'Preview ') + $('.preset-select', li).textContent);
      }
      li.classList.toggle('just-saved', id === justSaved);
    }
  }

  function renderSaveable() {
    const ok = bridge.state.presetSaveable === true;
    saveButton.disabled = !ok;
    saveButton.title = ok ? 'Save the current style as a preset' : 'Nothing to save yet: the style is empty or still encoding';
    const cp = bridge.state.currentPrompt;
    saveTitle.placeholder = cp && typeof cp.name === 'string' && cp.name ? cp.name : 'Title for the current style';
  }

  bridge.subscribe(['promptPresets'], render);
  bridge.subscribe(['currentPrompt', 'previewingPreset'], decorate);
  bridge.subscribe(['presetSaveable', 'currentPrompt'], renderSaveable);
  renderSaveable();

  saveForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    if (saveButton.disabled) return;
    const cp = bridge.state.currentPrompt;
    const title = saveTitle.value.trim() || (cp && typeof cp.name === 'string' && cp.name) || 'Untitled';
    bridge.post('savePreset', { title: title });
  });

  // The note stays until the next title is typed; the new row flashes once.
  bridge.onEvent('presetSaved', (id) => {
    justSaved = typeof id === 'string' ? id : null;
    saveTitle.value = '';
    setText(statusLine, 'Saved.');
    decorate();
  });
  saveTitle.addEventListener('input', () => setText(statusLine, ''));

  // --- Rename in place ---
  function startRename(li, title) {
    const id = li.dataset.id;
    const select = $('.preset-select', li);
    const input = h('input', { type: 'text', class: 'preset-rename-input', value: title, 'aria-label': 'New title', spellcheck: 'false' });
    editing = id;
    select.replaceWith(input);
    input.focus();
    input.select();
    let done = false;
    const finish = (commit) => {
      if (done) return;
      done = true;
      const value = input.value.trim();
      editing = null;
      input.replaceWith(select);
      if (commit && value && value !== title) {
        setText(select, value);
        bridge.post('renamePreset', { id: id, title: value });
      }
      select.focus();
      if (renderPending) render();
    };
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') { ev.preventDefault(); finish(true); }
      else if (ev.key === 'Escape') { ev.preventDefault(); finish(false); }
    });
    input.addEventListener('blur', () => finish(true));
  }

  // --- Reorder: arrow keys on the handle ---
  function onHandleKey(ev, li) {
    if (ev.key !== 'ArrowUp' && ev.key !== 'ArrowDown') return;
    ev.preventDefault();
    const before = userIds();
    const sibling = ev.key === 'ArrowUp' ? li.previousElementSibling : li.nextElementSibling;
    if (!sibling) return;
    if (ev.key === 'ArrowUp') sibling.before(li); else sibling.after(li);
    $('.preset-handle', li).focus();
    postOrder(before);
  }

  // --- Reorder: drag the handle ---
  function startDrag(ev, li, handle) {
    if (ev.button !== 0) return;
    ev.preventDefault();
    const list = li.parentElement;
    const before = userIds();
    li.classList.add('dragging');
    handle.focus();
    const move = (e) => {
      const rows = $$('.preset', list).filter((r) => r !== li);
      let placed = false;
      for (const r of rows) {
        const box = r.getBoundingClientRect();
        if (e.clientY < box.top + box.height / 2) {
          if (li.nextElementSibling !== r) r.before(li);
          placed = true;
          break;
        }
      }
      if (!placed && list.lastElementChild !== li) list.append(li);
    };
    const end = () => {
      document.removeEventListener('pointermove', move);
      document.removeEventListener('pointerup', end);
      document.removeEventListener('pointercancel', end);
      li.classList.remove('dragging');
      postOrder(before);
    };
    document.addEventListener('pointermove', move);
    document.addEventListener('pointerup', end);
    document.addEventListener('pointercancel', end);
  }
})();
