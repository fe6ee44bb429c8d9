// Stands in for Playwright's driver in connection tests: the same framing,
// a handful of made-up methods whose answers the tests choose.
'use strict';
let buf = Buffer.alloc(0);
function send(obj) {
  const body = Buffer.from(JSON.stringify(obj), 'utf-8');
  const head = Buffer.alloc(4);
  head.writeUInt32LE(body.length, 0);
  process.stdout.write(Buffer.concat([head, body]));
}
function handle(m) {
  const p = m.params || {};
  switch (m.method) {
    case 'initialize':
      send({guid: '', method: '__create__', params: {type: 'Playwright', guid: 'Playwright',
            initializer: {chromium: {guid: 'bt-chromium'}}}});
      send({id: m.id, result: {playwright: {guid: 'Playwright'}}});
      break;
    case 'echo':  // the call as received
      send({id: m.id, result: {received: m}});
      break;
    case 'fail':
      send({id: m.id, error: {error: {message: p.message, name: p.name, stack: ''}}});
      break;
    case 'later':  // answers after p.ms
      setTimeout(() => send({id: m.id, result: {value: p.value}}), p.ms);
      break;
    case 'events':  // sends p.events first, then answers
      for (const e of p.events) send(e);
      send({id: m.id, result: {}});
      break;
    case 'surrogates':  // texts a page may hold: lone surrogates among good ones
      send({id: m.id, result: {value: 'Banco \uD800Dos \uD83D\uDE00 \uDC00'}});
      break;
    case 'garbage':  // a frame that is no JSON, and no answer
      {
        const body = Buffer.from('{"id": oops', 'utf-8');
        const head = Buffer.alloc(4);
        head.writeUInt32LE(body.length, 0);
        process.stdout.write(Buffer.concat([head, body]));
      }
      break;
    case 'hang':
      break;
    case 'die':
      process.exit(p.code);
  }
}
process.stdin.on('data', (d) => {
  buf = Buffer.concat([buf, d]);
  while (buf.length >= 4) {
    const n = buf.readUInt32LE(0);
    if (buf.length < 4 + n) break;
    const msg = JSON.parse(buf.subarray(4, 4 + n).toString('utf-8'));
    buf = buf.subarray(4 + n);
    handle(msg);
  }
});
process.stdin.on('end', () => process.exit(0));
