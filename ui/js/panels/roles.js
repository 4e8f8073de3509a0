// Roles: which instrument roles the model plays (bass, drums, other), or
// automatic (no role: the model chooses). Offered when the model takes role
// conditioning.
(function () {
  'use strict';

  const { bridge, ui } = window.Tamboril;
  const { $, show } = ui;

  const ROLES = ['bass', 'drums', 'other'];
  for (const role of ROLES) {
    $('#role-' + role).addEventListener('click', () => bridge.post('toggleRole', { role: role }));
  }
  $('#role-auto').addEventListener('click', () => bridge.post('toggleAutoRole'));
  $('#role-all').addEventListener('click', () => bridge.post('setRoles', { roles: ROLES.slice() }));
  $('#role-preset').addEventListener('click', () => {
    const cp = bridge.state.currentPrompt;
    if (cp && Array.isArray(cp.roles)) bridge.post('setRoles', { roles: cp.roles.slice() });
  });

  bridge.subscribe(['roles'], (s) => {
    const roles = Array.isArray(s.roles) ? s.roles : [];
    for (const role of ROLES) ui.setPressed($('#role-' + role), roles.includes(role));
    ui.setPressed($('#role-auto'), roles.length === 0);
  });
  bridge.subscribe(['currentPrompt'], (s) => {
    const cp = s.currentPrompt;
    show($('#role-preset'), !!(cp && cp.kind === 'preset' && Array.isArray(cp.roles)));
  });
  function renderCaps(s) {
    const on = !!(s.capabilities && s.capabilities.roleConditioning === true);
    show($('#roles-controls'), on);
    show($('#cap-note-roles'), !on);
  }
  bridge.subscribe(['capabilities'], renderCaps);
  renderCaps({});
})();
