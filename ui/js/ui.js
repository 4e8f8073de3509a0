// Small building blocks shared by the panels: element helpers, number
// formatting, parameter controls built from "paramSpecs", toggle buttons,
// collapsible panels and page preferences kept through "setUiPref".
(function () {
  'use strict';

  const T = window.Tamboril;
  const bridge = T.bridge;

  function $(selector, root) { return (root || document).querySelector(selector); }
  function $$(selector, root) { return Array.from((root || document).querySelectorAll(selector)); }

  // h('button', {class: 'x', onclick: fn}, 'text', child...)
  function h(tag, attrs, ...children) {
    const el = document.createElement(tag);
    if (attrs) {
      for (const [name, value] of Object.entries(attrs)) {
        if (value === undefined || value === null || value === false) continue;
        if (name.startsWith('on') && typeof value === 'function') el.addEventListener(name.slice(2), value);
        else if (name === 'dataset') Object.assign(el.dataset, value);
        else if (value === true) el.setAttribute(name, '');
        else el.setAttribute(name, String(value));
      }
    }
    for (const child of children.flat()) {
      if (child === undefined || child === null || child === false) continue;
      el.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return el;
  }

  function setText(el, text) {
    const value = text === undefined || text === null ? '' : String(text);
    if (el && el.textContent !== value) el.textContent = value;
  }

  function show(el, visible) {
    if (!el) return;
    if (visible) el.removeAttribute('hidden');
    else el.setAttribute('hidden', '');
  }

  function isNumber(v) { return typeof v === 'number' && Number.isFinite(v); }

  function decimalsOf(step) {
    if (!isNumber(step) || step <= 0) return 2;
    const text = String(step);
    if (text.includes('e-')) return Number(text.split('e-')[1]);
    const dot = text.indexOf('.');
    return dot < 0 ? 0 : text.length - dot - 1;
  }

  // Clamps to [min, max] and snaps to the step grid that starts at min.
  function snap(value, spec) {
    let v = Number(value);
    if (!Number.isFinite(v)) v = isNumber(spec.default) ? spec.default : spec.min;
    v = Math.min(spec.max, Math.max(spec.min, v));
    if (isNumber(spec.step) && spec.step > 0) {
      v = spec.min + Math.round((v - spec.min) / spec.step) * spec.step;
      v = Math.min(spec.max, Math.max(spec.min, v));
    }
    return Number(v.toFixed(decimalsOf(spec.step)));
  }

  function formatNumber(value, step) {
    if (!isNumber(value)) return '–';
    return value.toFixed(decimalsOf(step));
  }

  function formatDuration(seconds) {
    if (!isNumber(seconds) || seconds < 0) return '0:00';
    const s = Math.floor(seconds);
    const m = Math.floor(s / 60);
    const hours = Math.floor(m / 60);
    const mm = hours > 0 ? String(m % 60).padStart(2, '0') : String(m);
    return (hours > 0 ? hours + ':' : '') + mm + ':' + String(s % 60).padStart(2, '0');
  }

  function formatClock(ms) {
    const d = new Date(ms);
    if (Number.isNaN(d.getTime())) return '';
    const two = (n) => String(n).padStart(2, '0');
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds()) + '.' +
      String(d.getMilliseconds()).padStart(3, '0');
  }

  function baseName(path) {
    if (typeof path !== 'string') return '';
    const parts = path.split('/');
    return parts[parts.length - 1] || path;
  }

  // --- Editing guard: a control the user is moving is not overwritten by pushes.
  const EDIT_HOLD_MS = 1200;
  function markEditing(el) { el._editedAt = Date.now(); }
  function trackEditing(el) {
    el.addEventListener('pointerdown', () => { el._dragging = true; markEditing(el); });
    const end = () => { el._dragging = false; markEditing(el); };
    el.addEventListener('pointerup', end);
    el.addEventListener('pointercancel', end);
    el.addEventListener('input', () => markEditing(el));
    el.addEventListener('keydown', () => markEditing(el));
  }
  function isEditing(el) {
    if (el._dragging) return true;
    return document.activeElement === el && Date.now() - (el._editedAt || 0) < EDIT_HOLD_MS;
  }

  // --- Parameters ---------------------------------------------------------
  // Fallback ranges for addresses "paramSpecs" does not describe.
  const FALLBACK_SPECS = {
    59: { min: 0, max: 1023, step: 1, default: 0 },
    60: { min: 0, max: 1023, step: 1, default: 0 },
    61: { min: 0, max: 1023, step: 1, default: 0 },
    63: { min: 0, max: 1, step: 0.01, default: 1 },
    66: { min: 0, max: 60, step: 1, default: 10 },
    72: { min: 0.1, max: 60, step: 0.1, default: 1 },
  };

  function paramSpec(addr) {
    const specs = bridge.state.paramSpecs;
    const spec = specs && specs[String(addr)];
    if (spec && isNumber(spec.min) && isNumber(spec.max)) {
      return {
        min: spec.min,
        max: spec.max,
        step: isNumber(spec.step) && spec.step > 0 ? spec.step : 0.01,
        default: isNumber(spec.default) ? spec.default : spec.min,
        fromHost: true,
      };
    }
    const fallback = FALLBACK_SPECS[addr];
    return fallback ? Object.assign({ fromHost: false }, fallback) : null;
  }

  function paramValue(addr) {
    const params = bridge.state.params;
    const v = params ? params[String(addr)] : undefined;
    return isNumber(v) ? v : typeof v === 'boolean' ? (v ? 1 : 0) : undefined;
  }

  function postParam(addr, value) {
    return bridge.post('param', { index: addr, value: value });
  }

  const paramControls = [];

  // A slider with a number field for one address. `opts`: label, unit,
  // format(value) for the read-out, hint, send(value) to post something
  // other than "param", value() to read the shown value from state.
  function paramSlider(addr, opts) {
    const o = opts || {};
    const id = o.id || 'param-' + addr;
    const range = h('input', { type: 'range', id: id, class: 'slider', 'aria-describedby': id + '-value' });
    const field = h('input', {
      type: 'number', id: id + '-value', class: 'num', inputmode: 'decimal',
      'aria-label': (o.label || 'Value') + (o.unit ? ' (' + o.unit + ')' : ''),
    });
    const label = h('label', { for: id, class: 'param-label' }, o.label || String(addr));
    const unit = o.unit ? h('span', { class: 'unit' }, o.unit) : null;
    const extra = o.extra || null;
    const row = h('div', { class: 'param-row', dataset: { addr: String(addr) } }, label, range, h('span', { class: 'num-wrap' }, field, unit), extra);
    if (o.hint) row.title = o.hint;
    trackEditing(range);
    trackEditing(field);

    let lastSent;
    function send(raw) {
      const spec = paramSpec(addr) || { min: -Infinity, max: Infinity, step: 0 };
      // An emptied or unreadable field sends nothing and shows the value again.
      if (String(raw).trim() === '' || !Number.isFinite(Number(raw))) {
        update(true);
        return;
      }
      const v = snap(raw, spec);
      range.value = String(v);
      field.value = formatNumber(v, spec.step);
      if (v === lastSent && Date.now() - (range._sentAt || 0) < 250) return;
      lastSent = v;
      range._sentAt = Date.now();
      if (o.send) o.send(v); else postParam(addr, v);
    }
    range.addEventListener('input', () => send(range.value));
    field.addEventListener('change', () => send(field.value));
    field.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') send(field.value); });

    function update(force) {
      const spec = paramSpec(addr);
      const disabled = !spec || (o.disabled && o.disabled());
      if (range.disabled !== disabled) range.disabled = disabled;
      if (field.disabled !== disabled) field.disabled = disabled;
      if (!spec) return;
      // Pushes come often; touch the elements only when something changed.
      for (const el of [range, field]) {
        for (const name of ['min', 'max', 'step']) {
          const text = String(spec[name]);
          if (el.getAttribute(name) !== text) el.setAttribute(name, text);
        }
      }
      const v = o.value ? o.value() : paramValue(addr);
      if (!isNumber(v)) return;
      const rangeText = String(v);
      const fieldText = formatNumber(v, spec.step);
      if ((force || !isEditing(range)) && range.value !== rangeText) range.value = rangeText;
      if ((force || !isEditing(field)) && field.value !== fieldText) field.value = fieldText;
      if (row.dataset.value !== rangeText) row.dataset.value = rangeText;
    }
    const control = { addr, row, range, field, update, send };
    paramControls.push(control);
    return control;
  }

  // A toggle button (aria-pressed) for a boolean address, or any action.
  function toggleButton(id, label, onClick, attrs) {
    const btn = h('button', Object.assign({ type: 'button', id: id, class: 'toggle', 'aria-pressed': 'false' }, attrs || {}), label);
    btn.addEventListener('click', () => onClick(btn.getAttribute('aria-pressed') !== 'true', btn));
    return btn;
  }

  function setPressed(btn, pressed) {
    if (!btn) return;
    const v = pressed ? 'true' : 'false';
    if (btn.getAttribute('aria-pressed') !== v) btn.setAttribute('aria-pressed', v);
  }

  function paramToggle(addr, label, attrs) {
    const btn = toggleButton('param-' + addr, label, (on) => postParam(addr, on ? 1 : 0), attrs);
    const control = {
      addr,
      row: btn,
      update() {
        const v = paramValue(addr);
        if (v !== undefined) setPressed(btn, v !== 0);
      },
    };
    paramControls.push(control);
    return control;
  }

  function updateParamControls() {
    for (const c of paramControls) c.update();
  }
  bridge.subscribe(['params', 'paramSpecs', 'mirrorGuided', 'settings', 'capabilities'], updateParamControls);

  // --- Page preferences ---------------------------------------------------
  const prefs = Object.create(null);
  const prefListeners = [];
  function getPref(key, fallback) { return key in prefs ? prefs[key] : fallback; }
  function setPref(key, value) {
    if (value === undefined || value === null) delete prefs[key];
    else prefs[key] = value;
    bridge.post('setUiPref', { key: key, value: value === undefined ? null : value });
  }
  function onPrefs(fn) { prefListeners.push(fn); }
  bridge.subscribe('uiPrefs', (s) => {
    const incoming = s.uiPrefs && typeof s.uiPrefs === 'object' ? s.uiPrefs : {};
    for (const key of Object.keys(prefs)) delete prefs[key];
    Object.assign(prefs, incoming);
    for (const fn of prefListeners) {
      try { fn(prefs); } catch (err) { bridge.reportError('prefs', err); }
    }
  });

  // --- Collapsible panels -------------------------------------------------
  // <section class="panel" id="panel-x"><h2><button class="panel-toggle">…
  function setupPanels() {
    for (const panel of $$('section.panel')) {
      const btn = $('.panel-toggle', panel);
      if (!btn) continue;
      btn.setAttribute('aria-expanded', 'true');
      btn.setAttribute('aria-controls', panel.id + '-body');
      const body = $('.panel-body', panel);
      if (body) body.id = panel.id + '-body';
      btn.addEventListener('click', () => {
        const open = btn.getAttribute('aria-expanded') !== 'true';
        setPanelOpen(panel, open);
        const collapsed = $$('section.panel')
          .filter((p) => p.classList.contains('collapsed'))
          .map((p) => p.id);
        setPref('collapsedPanels', collapsed);
      });
    }
    onPrefs((p) => {
      const collapsed = Array.isArray(p.collapsedPanels) ? p.collapsedPanels : [];
      for (const panel of $$('section.panel')) setPanelOpen(panel, !collapsed.includes(panel.id));
    });
  }

  function setPanelOpen(panel, open) {
    const btn = $('.panel-toggle', panel);
    panel.classList.toggle('collapsed', !open);
    if (btn) btn.setAttribute('aria-expanded', open ? 'true' : 'false');
  }

  // A button that asks once more before acting ("Delete" -> "Really delete?").
  function confirmButton(btn, confirmLabel, action) {
    const label = btn.textContent;
    let armed = false;
    let timer = 0;
    const disarm = () => {
      armed = false;
      btn.classList.remove('armed');
      btn.textContent = label;
      clearTimeout(timer);
    };
    btn.addEventListener('click', () => {
      if (!armed) {
        armed = true;
        btn.classList.add('armed');
        btn.textContent = confirmLabel;
        timer = setTimeout(disarm, 4000);
        return;
      }
      disarm();
      action();
    });
    btn.addEventListener('blur', disarm);
    return btn;
  }

  T.ui = {
    $, $$, h, setText, show, isNumber, snap, decimalsOf, formatNumber, formatDuration, formatClock, baseName,
    trackEditing, isEditing, paramSpec, paramValue, postParam, paramSlider, paramToggle, toggleButton,
    setPressed, updateParamControls, getPref, setPref, onPrefs, setupPanels, setPanelOpen, confirmButton,
  };
})();
