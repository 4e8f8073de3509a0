// The page's side of the native bridge.
//
// To native: window.webkit.messageHandlers.auHost.postMessage({type, ...}).
// From native: window.updateState(obj) merges keys into the page's state (keys
// not sent keep their last value); window.handleNativeEvent({name, value})
// delivers one event. Both exist as soon as this script has run; the page
// posts "uiReady" once every panel has subscribed (Tamboril.bridge.ready()).
//
// In test mode (window.__HOST_MODE__ === 'test') every state key of every
// push is logged as "state <key> <json>" and every event as
// "event <name> <json>" (frames: the first, then every 25th).
(function () {
  'use strict';

  const T = (window.Tamboril = window.Tamboril || {});
  const hostMode = typeof window.__HOST_MODE__ === 'string' ? window.__HOST_MODE__ : 'browser';
  const testMode = hostMode === 'test';
  const FRAME_LOG_INTERVAL = 25;

  const state = Object.create(null);
  const lastJson = Object.create(null);
  const keySubscribers = [];   // {keys: Set, fn}
  const eventSubscribers = new Map();  // name -> [fn]
  const sentListeners = [];
  let framesSeen = 0;
  let readyPosted = false;

  function compactJson(value) {
    try {
      const text = JSON.stringify(value === undefined ? null : value);
      return text === undefined ? 'null' : text;
    } catch (err) {
      return String(value);
    }
  }

  // A caught failure reaches the native log like an uncaught one.
  function reportError(where, err) {
    const text = err && err.message ? err.message : String(err);
    const line = err && err.line ? ' @ line ' + err.line : '';
    console.log('JS Error: ' + where + ': ' + text + line);
  }

  function handler() {
    const w = window.webkit;
    return w && w.messageHandlers && w.messageHandlers.auHost;
  }

  // Posts one message; `fields` are copied next to "type".
  function post(type, fields) {
    const body = Object.assign({}, fields || {}, { type: type });
    const h = handler();
    if (h) h.postMessage(body);
    for (const fn of sentListeners) {
      try { fn(body); } catch (err) { reportError('sent listener', err); }
    }
    return body;
  }

  function updateState(update) {
    if (!update || typeof update !== 'object' || Array.isArray(update)) return;
    const changed = new Set();
    for (const key of Object.keys(update)) {
      const value = update[key];
      const text = compactJson(value);
      if (testMode) console.log('state ' + key + ' ' + text);
      state[key] = value;
      if (lastJson[key] !== text) {
        lastJson[key] = text;
        changed.add(key);
      }
    }
    if (changed.size === 0) return;
    for (const sub of keySubscribers.slice()) {
      let hit = false;
      for (const key of sub.keys) {
        if (changed.has(key)) { hit = true; break; }
      }
      if (!hit) continue;
      try { sub.fn(state, changed); } catch (err) { reportError('updateState ' + Array.from(sub.keys).join(','), err); }
    }
  }

  function handleNativeEvent(event) {
    if (!event || typeof event !== 'object') return;
    const name = String(event.name);
    const value = event.value === undefined ? null : event.value;
    if (testMode) {
      let log = true;
      if (name === 'frame') {
        framesSeen += 1;
        log = framesSeen === 1 || framesSeen % FRAME_LOG_INTERVAL === 0;
      }
      if (log) console.log('event ' + name + ' ' + compactJson(value));
    }
    const list = eventSubscribers.get(name);
    if (!list) return;
    for (const fn of list.slice()) {
      try { fn(value, state); } catch (err) { reportError('event ' + name, err); }
    }
  }

  // fn(state, changedKeys) runs after a push that changed any of `keys`, and
  // once at once with the state known so far.
  function subscribe(keys, fn) {
    const list = Array.isArray(keys) ? keys : [keys];
    keySubscribers.push({ keys: new Set(list), fn: fn });
    if (list.some((k) => k in state)) {
      try { fn(state, new Set(list.filter((k) => k in state))); } catch (err) { reportError('subscribe', err); }
    }
  }

  function onEvent(name, fn) {
    if (!eventSubscribers.has(name)) eventSubscribers.set(name, []);
    eventSubscribers.get(name).push(fn);
  }

  // Called by the page once its panels listen: tells native to push.
  function ready() {
    if (readyPosted) return;
    readyPosted = true;
    post('uiReady');
  }

  window.addEventListener('unhandledrejection', (ev) => reportError('unhandled rejection', ev.reason));

  window.updateState = updateState;
  window.handleNativeEvent = handleNativeEvent;

  T.bridge = {
    hostMode: hostMode,
    testMode: testMode,
    state: state,
    post: post,
    subscribe: subscribe,
    onEvent: onEvent,
    onSent: (fn) => sentListeners.push(fn),
    ready: ready,
    reportError: reportError,
  };
})();
