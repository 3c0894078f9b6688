// node-ws clients that end their connections each way a WebSocket server must answer with a
// close code.
//   node ws_node_close.js PORT PATH SIZE CASE...
// Each CASE runs on a connection of its own to ws://127.0.0.1:PORT PATH, all at once: close
// (the client closes with 1000), close4001 (with 4001 and the reason "bye"), big (a text of SIZE
// bytes, past what the server takes), utf8 (a text frame whose bytes are not UTF-8), stall (the
// first fragment of a text and nothing more), protocol (a frame with the reserved opcode 3).
// Prints "CASE <code> <reason>" once the connection of CASE has ended: the code and the reason
// of the server's close frame (1006 and "-" without one; "-" for an empty reason). Then "DONE".
'use strict';
const WebSocket = require('ws');

const [port, path, size, ...cases] = process.argv.slice(2);
setTimeout(() => {
  console.log('FAIL timed out');
  process.exit(1);
}, 60000).unref();

function run(kind) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}${path}`, { perMessageDeflate: false });
    ws.on('error', () => {});  // the close event follows and tells the code
    ws.on('open', () => {
      if (kind === 'close') ws.close(1000);
      else if (kind === 'close4001') ws.close(4001, 'bye');
      else if (kind === 'big') ws.send('x'.repeat(Number(size)));
      else if (kind === 'utf8') ws.send(Buffer.from([0x6f, 0x6b, 0xff]), { binary: false });
      else if (kind === 'stall') ws.send('part', { fin: false });
      // Masked, empty, opcode 3: a frame the client's own sender would not make.
      else if (kind === 'protocol') ws._socket.write(Buffer.from([0x83, 0x80, 1, 2, 3, 4]));
    });
    ws.on('close', (code, reason) => resolve(`${kind} ${code} ${reason.toString() || '-'}`));
  });
}

Promise.all(cases.map(run)).then((lines) => {
  for (const line of lines) console.log(line);
  console.log('DONE');
  process.exit(0);
});
