#!/usr/bin/env node
// Bridge for MCP clients that speak only over standard input and output: each JSON-RPC message
// read as one line from stdin is posted to the local KAVRO MCP endpoint, and each reply is written
// as one line to stdout. The endpoint and the agent token come only from the environment
// (KAVRO_MCP_URL, KAVRO_MCP_TOKEN), never from the command line, where other users could read them.
import { createInterface } from 'node:readline';

const url = process.env.KAVRO_MCP_URL || 'http://127.0.0.1:38410/mcp';
const token = process.env.KAVRO_MCP_TOKEN || '';

function write(message) {
  process.stdout.write(`${JSON.stringify(message)}\n`);
}

// A request with an id that got no usable reply still gets an answer, so the client never waits.
function failAll(message, code, text) {
  const requests = (Array.isArray(message) ? message : [message]).filter(
    (m) => m && typeof m === 'object' && 'id' in m && typeof m.method === 'string',
  );
  for (const request of requests) write({ jsonrpc: '2.0', id: request.id, error: { code, message: text } });
}

async function relay(line) {
  let message;
  try {
    message = JSON.parse(line);
  } catch (error) {
    write({ jsonrpc: '2.0', id: null, error: { code: -32700, message: `Parse error: ${error.message}` } });
    return;
  }
  try {
    const response = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: line,
    });
    const text = await response.text();
    if (response.status === 202 || text.length === 0) return;
    const reply = JSON.parse(text);
    if (response.ok) {
      write(reply);
    } else {
      const error = reply && reply.error;
      failAll(message, typeof error?.code === 'number' ? error.code : -32000,
        typeof error === 'string' ? error : error?.message || `HTTP ${response.status}`);
    }
  } catch (error) {
    failAll(message, -32000, `KAVRO MCP endpoint unreachable: ${error.message}`);
  }
}

// Messages are relayed one after another, so replies keep the order of their requests.
let queue = Promise.resolve();
createInterface({ input: process.stdin }).on('line', (line) => {
  if (line.trim().length === 0) return;
  queue = queue.then(() => relay(line));
});
