// The reference of the UDP echo benchmark: node's dgram echo server on 127.0.0.1 (a free
// port, printed as "PORT <n>"); it ends when its standard input ends.
const dgram = require('dgram');
const server = dgram.createSocket('udp4');
server.on('message', (msg, rinfo) => server.send(msg, rinfo.port, rinfo.address));
server.bind(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
