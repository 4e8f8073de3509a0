// Models: the models on this computer (with descriptions; load or delete),
// the models available for download (new ones marked until seen; download
// with progress) and the models folder.
(function () {
  'use strict';

  const { bridge, ui } = window.Tamboril;
  const { $, h, setText, show } = ui;

  const localList = $('#model-list');
  const remoteList = $('#remote-list');
  const progressByModel = Object.create(null);

  function names(v) { return Array.isArray(v) ? v.filter((n) => typeof n === 'string') : []; }
  function description(s, name) {
    const d = s.modelDescriptions && typeof s.modelDescriptions === 'object' ? s.modelDescriptions[name] : undefined;
    return typeof d === 'string' ? d : '';
  }
  function currentModel(s) {
    return s.settings && typeof s.settings.modelName === 'string' ? s.settings.modelName : '';
  }

  $('#models-refresh').addEventListener('click', () => bridge.post('listLocalModels'));
  $('#models-browse').addEventListener('click', () => bridge.post('listRemoteModels'));
  $('#models-choose-folder').addEventListener('click', () => bridge.post('selectDownloadFolder'));
  $('#models-seen').addEventListener('click', () => bridge.post('modelsSeen', { names: names(bridge.state.newModels) }));

  function renderLocal(s) {
    const list = names(s.localModels);
    const current = currentModel(s);
    const loading = s.isLoading === true;
    localList.textContent = '';
    if (list.length === 0) {
      localList.append(h('li', { class: 'empty' }, 'No models yet. Download one below.'));
    }
    for (const name of list) {
      const isCurrent = name === current;
      const load = h('button', { type: 'button', class: 'model-load small', 'aria-label': 'Load ' + name }, isCurrent ? 'Reload' : 'Load');
      load.addEventListener('click', () => bridge.post('selectModel', { name: name }));
      const del = h('button', { type: 'button', class: 'model-delete ghost small', 'aria-label': 'Delete ' + name }, 'Delete');
      ui.confirmButton(del, 'Delete?', () => bridge.post('deleteModel', { name: name }));
      const desc = description(s, name);
      const badge = isCurrent ? h('span', { class: 'badge ' + (loading ? 'busy' : 'ok') }, loading ? 'Loading…' : 'In use') : null;
      localList.append(h('li', { class: 'model-row' + (isCurrent ? ' current' : ''), dataset: { name: name } },
        h('div', { class: 'model-info' }, h('span', { class: 'model-title' }, name, badge), desc ? h('span', { class: 'desc' }, desc) : null),
        h('div', { class: 'model-actions' }, load, del)));
    }
    const err = s.errors && typeof s.errors.model === 'string' ? s.errors.model : '';
    setText($('#model-error'), err);
    show($('#model-error'), !!err);
  }
  bridge.subscribe(['localModels', 'modelDescriptions', 'settings', 'isLoading', 'errors'], renderLocal);

  function renderRemote(s) {
    const list = names(s.remoteModels);
    const fresh = new Set(names(s.newModels));
    const local = new Set(names(s.localModels));
    remoteList.textContent = '';
    if (!Array.isArray(s.remoteModels)) {
      remoteList.append(h('li', { class: 'empty' }, 'Press Check to see which models can be downloaded.'));
    } else if (list.length === 0) {
      remoteList.append(h('li', { class: 'empty' }, 'No models offered.'));
    }
    for (const name of list) {
      const p = progressByModel[name];
      const running = p && p.status === 'downloading';
      const installed = local.has(name);
      const row = h('li', { class: 'remote-row', dataset: { name: name } });
      const title = h('span', { class: 'model-title' }, name,
        fresh.has(name) ? h('span', { class: 'badge accent new' }, 'New') : null,
        installed ? h('span', { class: 'badge' }, 'Installed') : null);
      const desc = description(s, name);
      const info = h('div', { class: 'model-info' }, title, desc ? h('span', { class: 'desc' }, desc) : null);
      if (p) {
        const pct = typeof p.percent === 'number' ? Math.max(0, Math.min(1, p.percent)) : 0;
        const bar = h('div', { class: 'progress small' + (p.status === 'error' ? ' error' : p.status === 'success' ? ' done' : ''),
          role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': String(Math.round(pct * 100)) },
        h('div', { class: 'bar', style: 'transform: scaleX(' + pct.toFixed(4) + ')' }));
        info.append(bar, h('span', { class: 'desc progress-text' + (p.status === 'error' ? ' error-text' : '') },
          typeof p.text === 'string' ? p.text : ''));
      }
      const download = h('button', { type: 'button', class: 'remote-download small', 'aria-label': 'Download ' + name },
        running ? 'Downloading…' : installed ? 'Update' : 'Download');
      download.disabled = !!running;
      download.addEventListener('click', () => bridge.post('downloadModel', { name: name }));
      row.append(info, h('div', { class: 'model-actions' }, download));
      remoteList.append(row);
    }
    show($('#models-seen'), fresh.size > 0);
    const badge = $('#models-new-count');
    setText(badge, fresh.size ? fresh.size + ' new' : '');
    show(badge, fresh.size > 0);
    const err = typeof s.remoteModelsError === 'string' ? s.remoteModelsError : '';
    setText($('#remote-error'), err ? 'Couldn’t list the models: ' + err : '');
    show($('#remote-error'), !!err);
  }
  bridge.subscribe(['remoteModels', 'newModels', 'localModels', 'modelDescriptions', 'downloadProgress', 'remoteModelsError'], (s, changed) => {
    const p = s.downloadProgress;
    if (changed.has('downloadProgress') && p && typeof p === 'object' && typeof p.modelName === 'string') {
      progressByModel[p.modelName] = p;
    }
    renderRemote(s);
  });

  bridge.subscribe(['downloadPath'], (s) => setText($('#models-folder'), typeof s.downloadPath === 'string' ? s.downloadPath : ''));
})();
