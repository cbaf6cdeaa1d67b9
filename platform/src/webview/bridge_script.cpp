#include "webview/page_host.hpp"

namespace taviscor::platform::webview {

// The page side of the host: one WebSocket per page, opened with the window's
// ticket, carrying invoke / listen / emit and the window operations. The
// ticket arrives in the address fragment (never sent to a server), is kept in
// sessionStorage for reloads and removed from the visible address.
const char* const kBridgeScript = R"JS((() => {
  'use strict';
  const TICKET = 'taviscor-ticket';
  const HOST = 'taviscor-host';
  const params = new URLSearchParams(location.hash.slice(1));
  let ticket = params.get(TICKET);
  let host = params.get(HOST);
  if (ticket) {
    sessionStorage.setItem(TICKET, ticket);
    if (host) sessionStorage.setItem(HOST, host);
    params.delete(TICKET);
    params.delete(HOST);
    const rest = params.toString();
    history.replaceState(null, '', location.pathname + location.search + (rest ? '#' + rest : ''));
  } else {
    ticket = sessionStorage.getItem(TICKET) || '';
    host = sessionStorage.getItem(HOST);
  }
  host = host || location.host;

  let nextId = 1;
  const pending = new Map();
  const handlers = new Map();
  let queue = [];
  let closedReason = null;
  const ws = new WebSocket('ws://' + host + '/__taviscor/ws?ticket=' + encodeURIComponent(ticket));
  ws.onopen = () => { for (const text of queue) ws.send(text); queue = []; };
  ws.onmessage = (message) => {
    let m;
    try { m = JSON.parse(message.data); } catch (e) { return; }
    if (m.op === 'event') {
      const handler = handlers.get(m.listener);
      if (handler) handler({ event: m.event, payload: m.payload, windowLabel: m.source });
      return;
    }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.error);
  };
  ws.onclose = (e) => {
    closedReason = e.reason || 'the connection to the application is closed';
    for (const p of pending.values()) p.reject(closedReason);
    pending.clear();
  };
  function request(message) {
    return new Promise((resolve, reject) => {
      if (closedReason !== null) { reject(closedReason); return; }
      const id = nextId++;
      message.id = id;
      pending.set(id, { resolve, reject });
      const text = JSON.stringify(message);
      if (ws.readyState === WebSocket.OPEN) ws.send(text); else queue.push(text);
    });
  }
  const operation = (name, args) => request({ op: 'operation', name, args: args || {} });
  const api = {
    invoke: (cmd, args) => request({ op: 'invoke', cmd, args: args === undefined ? {} : args }),
    listen: async (event, handler) => {
      const id = await request({ op: 'listen', event });
      handlers.set(id, handler);
      return async () => { handlers.delete(id); await request({ op: 'unlisten', listener: id }); };
    },
    emit: (event, payload) => request({ op: 'emit', event, payload: payload === undefined ? null : payload }),
    emitTo: (target, event, payload) =>
      request({ op: 'emit', target, event, payload: payload === undefined ? null : payload }),
    operation,
    currentWindow: {
      show: () => operation('window:show'),
      hide: () => operation('window:hide'),
      close: () => operation('window:close'),
      setFocus: () => operation('window:focus'),
      startDragging: () => operation('window:start_dragging'),
      isVisible: () => operation('window:is_visible'),
    },
    shell: { open: (path) => operation('shell:open', { path }) },
    connected: () => new Promise((resolve, reject) => {
      if (ws.readyState === WebSocket.OPEN) { resolve(); return; }
      if (closedReason !== null) { reject(closedReason); return; }
      ws.addEventListener('open', () => resolve(), { once: true });
      ws.addEventListener('close', (e) => reject(e.reason || 'refused'), { once: true });
    }),
  };
  window.taviscorHost = Object.freeze(api);
})();
)JS";

}  // namespace taviscor::platform::webview
