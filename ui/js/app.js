// Start-up: every panel has wired itself; make the panels collapsible, then
// tell the native side that the page is ready for its pushes.
(function () {
  'use strict';

  const { bridge, ui } = window.Tamboril;
  ui.setupPanels();
  document.documentElement.dataset.hostMode = bridge.hostMode;
  bridge.ready();
})();
