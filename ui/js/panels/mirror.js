// Mirror: how strongly the output follows the live input's style. Classic
// (a live-input style weight) or guided (coarse and fine style scales of the
// logit guidance); one amount for both, coarse and fine apart, their link,
// the level where coarse ends, and whether the mirror obeys the role.
(function () {
  'use strict';

  const { bridge, ui } = window.Tamboril;
  const { $, setText, show } = ui;

  const classic = $('#mirror-mode-classic');
  const guided = $('#mirror-mode-guided');
  classic.addEventListener('click', () => ui.postParam(79, 0));
  guided.addEventListener('click', () => ui.postParam(79, 1));

  function isGuided() { return bridge.state.mirrorGuided === true; }
  function linked() { return ui.paramValue(80) === 1; }

  // Coarse and fine read 0 while the classic mirror is in force (the host
  // parks them); the page keeps what the user set for the next guided run.
  const held = { 74: undefined, 75: undefined };
  function heldValue(addr) {
    if (held[addr] !== undefined) return held[addr];
    const spec = ui.paramSpec(addr);
    return spec ? spec.default : 0;
  }
  function styleValue(addr) { return isGuided() ? ui.paramValue(addr) : heldValue(addr); }

  const amount = ui.paramSlider(73, {
    id: 'mirror-amount',
    label: 'Amount',
    hint: 'How strongly the output follows the style of the live input',
    send: (v) => bridge.post('setMirror', { value: v }),
    value: () => {
      if (!isGuided()) return ui.paramValue(73);
      const c = ui.paramValue(74);
      const f = ui.paramValue(75);
      if (typeof c !== 'number' || typeof f !== 'number') return undefined;
      return Math.min(1, Math.max(0, ((c + f) / 2 + 1) / 2));
    },
  });
  $('#mirror-amount-slot').replaceWith(amount.row);

  function styleSlider(addr, id, label, type) {
    return ui.paramSlider(addr, {
      id: id,
      label: label,
      send: (v) => {
        held[addr] = v;
        if (linked()) held[addr === 74 ? 75 : 74] = v;
        bridge.post(type, { value: v });
        ui.updateParamControls();
      },
      value: () => styleValue(addr),
    });
  }
  const coarse = styleSlider(74, 'mirror-coarse', 'Coarse', 'setCoarseStyle');
  const fine = styleSlider(75, 'mirror-fine', 'Fine', 'setFineStyle');
  $('#mirror-coarse-slot').replaceWith(coarse.row);
  $('#mirror-fine-slot').replaceWith(fine.row);

  const link = ui.toggleButton('mirror-link', 'Link coarse and fine', () => bridge.post('toggleStyleLink'));
  $('#mirror-link-slot').replaceWith(link);
  const obeysRole = ui.paramToggle(78, 'Obey roles', { title: 'The mirrored style also carries the role' });
  $('#mirror-role-slot').replaceWith(obeysRole.row);
  const cutoff = ui.paramSlider(76, { label: 'Cutoff', hint: 'Token level where coarse ends and fine begins' });
  $('#mirror-cutoff-slot').replaceWith(cutoff.row);

  function render(s) {
    const params = s.params || {};
    const mode = params['79'];
    ui.setPressed(classic, mode === 0);
    ui.setPressed(guided, mode === 1);
    ui.setPressed(link, params['80'] === 1);
    const c = s.capabilities && typeof s.capabilities === 'object' ? s.capabilities : {};
    const badge = $('#mirror-guided');
    setText(badge, isGuided() ? 'Guided' : 'Classic');
    badge.className = 'badge ' + (isGuided() ? 'accent' : '');
    // Guided asked for, but the model cannot: say why classic is in force.
    show($('#mirror-note'), mode === 1 && !isGuided() && c.logitGuidance !== true);
    show($('#mirror-guided-group'), c.logitGuidance === true);
    show($('#mirror-classic-hint'), !isGuided());
    show(obeysRole.row, c.roleConditioning === true);
    // While guided, remember the live values for a later switch back.
    if (isGuided()) {
      if (typeof params['74'] === 'number') held[74] = params['74'];
      if (typeof params['75'] === 'number') held[75] = params['75'];
    }
  }
  bridge.subscribe(['params', 'mirrorGuided', 'capabilities'], render);
  show($('#mirror-guided-group'), false);
})();
