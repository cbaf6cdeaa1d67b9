window.taviscorHost.connected().finally(() => { document.getElementById('status').textContent = 'ready'; });
