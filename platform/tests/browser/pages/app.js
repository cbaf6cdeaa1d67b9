// Shows the window once the page has loaded, as the application's pages do.
window.taviscorHost.connected().then(
  () => window.taviscorHost.currentWindow.show().catch(() => {}),
  () => {},
).finally(() => { document.getElementById('status').textContent = 'ready'; });
