// First run: install the shared resources (and optionally a first model),
// or point Tamboril at a folder that already holds them. Shown while
// "resourcesMissing" is true and while an install runs or has just ended.
(function () {
  'use strict';

  const { bridge, ui } = window.Tamboril;
  const { $, h, setText, show } = ui;

  const card = $('#onboarding');
  const select = $('#onb-model');
  const progress = $('#onb-progress');
  const bar = $('.bar', progress);
  const text = $('#onb-text');
  const commandRow = $('#onb-command-row');
  const command = $('#onb-command');
  const install = $('#onb-install');
  const dismiss = $('#onb-dismiss');
  let askedForModels = false;
  let modelChosen = false;  // the person picked an entry themselves
  let closedAfterSuccess = false;

  function progressRecord(s) {
    const p = s.resourcesProgress;
    return p && typeof p === 'object' ? p : null;
  }

  function render(s) {
    const missing = s.resourcesMissing === true;
    const p = progressRecord(s);
    const running = p && p.status === 'downloading';
    const finished = p && p.status === 'success';
    const visible = (missing || running || (finished && !closedAfterSuccess) || (p && p.status === 'error' && missing));
    show(card, !!visible);
    // The set-up card takes the workspace's place until it is done.
    show($('#workspace'), !visible);
    card.classList.toggle('running', !!running);

    // Model choices from the remote listing.
    const names = Array.isArray(s.remoteModels) ? s.remoteModels.filter((n) => typeof n === 'string') : [];
    const keep = select.value;
    const wanted = [''].concat(names);
    const have = Array.from(select.options).map((o) => o.value);
    if (wanted.join('\n') !== have.join('\n')) {
      select.textContent = '';
      for (const name of wanted) select.append(h('option', { value: name }, name || 'Resources only'));
      if (modelChosen && wanted.includes(keep)) select.value = keep;
      else select.value = names.length ? names[0] : '';
    }

    const pct = p && typeof p.percent === 'number' ? Math.max(0, Math.min(1, p.percent)) : 0;
    bar.style.transform = 'scaleX(' + pct.toFixed(4) + ')';
    progress.setAttribute('aria-valuenow', String(Math.round(pct * 100)));
    progress.classList.toggle('error', !!(p && p.status === 'error'));
    progress.classList.toggle('done', !!finished);
    setText(text, p ? (typeof p.text === 'string' ? p.text : running ? 'Starting…' : '') : '');
    text.classList.toggle('error-text', !!(p && p.status === 'error'));

    const cmd = p && p.status === 'error' && typeof p.command === 'string' ? p.command : '';
    setText(command, cmd);
    show(commandRow, !!cmd);

    install.disabled = !!running;
    setText(install, p && p.status === 'error' ? 'Try again' : 'Install');
    show(install, !finished);
    show(dismiss, !!finished);
    setText($('#onb-path'), typeof s.downloadPath === 'string' ? s.downloadPath : '');

    const err = typeof s.remoteModelsError === 'string' ? s.remoteModelsError : '';
    setText($('#onb-remote-error'), err ? 'Couldn’t list the models: ' + err : '');
    show($('#onb-remote-error'), !!err && visible);

    if (visible && missing && !askedForModels && names.length === 0) {
      askedForModels = true;
      bridge.post('listRemoteModels');
    }
  }
  bridge.subscribe(['resourcesMissing', 'resourcesProgress', 'remoteModels', 'downloadPath', 'remoteModelsError'], render);

  select.addEventListener('change', () => { modelChosen = true; });
  install.addEventListener('click', () => {
    closedAfterSuccess = false;
    const name = select.value;
    bridge.post('initResources', name ? { modelName: name } : {});
  });
  $('#onb-refresh').addEventListener('click', () => bridge.post('listRemoteModels'));
  $('#onb-folder').addEventListener('click', () => bridge.post('selectDownloadFolder'));
  $('#onb-copy').addEventListener('click', () => {
    const cmd = command.textContent;
    if (cmd) bridge.post('copyToClipboard', { text: cmd });
  });
  dismiss.addEventListener('click', () => {
    closedAfterSuccess = true;
    render(bridge.state);
  });
})();
