// Shows the window and the shell's bootstrap status, as text.
window.taviscorHost.connected().then(async () => {
  await window.taviscorHost.currentWindow.show().catch(() => {});
  const status = await window.taviscorHost.invoke('get_bootstrap_status', {});
  document.getElementById('status').textContent = JSON.stringify(status, null, 2);
}).catch((error) => {
  document.getElementById('status').textContent = String(error);
});
