// Export: the last take as WAV files, and the model's tokens.
(function () {
  'use strict';

  const { bridge, ui } = window.Tamboril;
  const { $, setText } = ui;

  $('#save-audio').addEventListener('click', () => bridge.post('saveAudio'));
  $('#save-tokens').addEventListener('click', () => bridge.post('saveTokens'));

  bridge.subscribe(['canSave', 'exportSeconds'], (s) => {
    const can = s.canSave === true;
    const seconds = typeof s.exportSeconds === 'number' ? s.exportSeconds : 0;
    $('#save-audio').disabled = !can;
    $('#save-tokens').disabled = !can;
    setText($('#export-length'), can
      ? ui.formatDuration(seconds) + ' recorded (up to the last 30 minutes are kept)'
      : 'Nothing recorded yet: play to record a take.');
  });
})();
