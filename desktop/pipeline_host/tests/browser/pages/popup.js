// Stand-in for the decision pop-up page: reads the outcome from the address
// (or asks for it when the address could not hold it), shows it as text and
// answers with one of the three events.
'use strict';

const host = window.taviscorHost;
const params = new URLSearchParams(window.location.search);
const reqId = params.get('req_id');

async function readOutcome() {
  if (params.get('outcome_held') === '1') return JSON.parse(await host.invoke('get_decision_popup_outcome', {}));
  const text = new TextDecoder('utf-8', { fatal: true })
    .decode(Uint8Array.from(atob(params.get('outcome') || ''), (c) => c.charCodeAt(0)));
  return text ? JSON.parse(text) : null;
}

function show(outcome) {
  document.getElementById('content').textContent = outcome && outcome.content !== undefined ? outcome.content : '';
  const list = document.getElementById('reasons');
  for (const reason of (outcome && outcome.reasons) || []) {
    const item = document.createElement('li');
    item.textContent = reason.type === 'sensitive'
      ? reason.entities.map((e) => e.entity_group).join(', ')
      : reason.message;
    list.appendChild(item);
  }
}

for (const answer of ['ignore', 'encode', 'block']) {
  document.getElementById(answer).addEventListener('click', () => {
    host.emit('block-decision://' + reqId, answer).then(
      () => { document.getElementById('status').textContent = 'answered'; },
      (e) => { document.getElementById('status').textContent = 'refused: ' + e; });
  });
}

host.connected()
  .then(readOutcome)
  .then((outcome) => {
    show(outcome);
    return host.currentWindow.show().catch(() => {});
  })
  .then(() => { document.getElementById('status').textContent = 'ready'; },
    (e) => { document.getElementById('status').textContent = 'failed: ' + e; });
