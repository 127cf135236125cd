// The trace the whole-program tests run their programs under (lib/program.mjs) reports what it
// must: a process that "connects" a UDP socket, which sends nothing, to an address of another
// machine is reported with that address; one that does so to the loopback is not.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { test } from 'node:test';
import { outsideContacts, traced } from './lib/program.mjs';

const CASES = [
  { address: '127.0.0.1', type: 'udp4', outside: false },
  { address: '::1', type: 'udp6', outside: false },
  { address: '192.0.2.1', type: 'udp4', outside: true },
  { address: '2001:db8::1', type: 'udp6', outside: true },
];

function connectUdp({ address, type }) {
  const script = `const s = require('node:dgram').createSocket('${type}');
    s.on('error', () => process.exit(0));
    s.connect(9, '${address}', () => s.close());`;
  const [file, args] = traced(process.execPath, ['-e', script]);
  return new Promise((resolve) => spawn(file, args, { stdio: 'ignore' }).on('exit', resolve));
}

for (const c of CASES) {
  test(`a socket connected to ${c.address} is ${c.outside ? '' : 'not '}reported`, async () => {
    assert.equal(await connectUdp(c), 0);
    const found = await outsideContacts();
    if (c.outside) assert.match(found.join('\n'), new RegExp(`connect\\(.*"${c.address}"`));
    else assert.deepEqual(found, []);
  });
}
