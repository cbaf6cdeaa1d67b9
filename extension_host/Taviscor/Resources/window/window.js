// Draws the app's window from its controls: the status dot (a named image),
// the spinner, the two buttons and the text view. The app pushes every
// change as "window:controls"; the buttons click through "click".
'use strict';

(function () {
  const host = window.taviscorHost;
  const byId = (id) => document.getElementById(id);
  const indicator = byId('status-indicator');
  const spinner = byId('status-spinner');
  const start = byId('start-button');
  const stop = byId('stop-button');
  const text = byId('log-text-view');
  const error = byId('window-error');

  function draw(controls) {
    if (controls.image) {
      indicator.src = controls.image + '.svg';
      indicator.dataset.image = controls.image;
    }
    spinner.hidden = controls.spinner.hidden;
    spinner.classList.toggle('animating', controls.spinner.animating);
    start.hidden = controls.start_button.hidden;
    stop.hidden = controls.stop_button.hidden;
    // Shown as text, never as markup.
    text.textContent = controls.log_text;
  }

  function click(button) {
    host.invoke('click', { button }).catch((e) => {
      error.textContent = String(e);
      error.hidden = false;
    });
  }

  start.addEventListener('click', () => click('start'));
  stop.addEventListener('click', () => click('stop'));
  host.listen('window:controls', (event) => draw(event.payload)).then(() => host.invoke('window_controls')).then(draw);
})();
