// The yardstick of the MCP endpoint benchmark: the official TypeScript SDK's Streamable HTTP
// server answering the benchmark's two requests (tools/list and one cheap tools/call) the way the
// SDK documents for a server without sessions: a server and a transport per request, JSON answers,
// on 127.0.0.1 only. Prints the bound port on its first line, then serves until stdin closes.
//
// Usage: node mcp_sdk_server.mjs <directory holding node_modules/@modelcontextprotocol/sdk>
import http from 'node:http';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const modules = path.resolve(process.argv[2] ?? '.', 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm');
const load = (file) => import(pathToFileURL(path.join(modules, file)).href);
const { Server } = await load('server/index.js');
const { StreamableHTTPServerTransport } = await load('server/streamableHttp.js');
const { ListToolsRequestSchema, CallToolRequestSchema } = await load('types.js');

const tools = [
  {
    name: 'get_capabilities',
    description: 'What this server offers and what the caller may do.',
    inputSchema: { type: 'object', properties: {} },
  },
];

function makeServer() {
  const server = new Server({ name: 'yardstick', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async () => {
    const payload = { agentAuthorization: { agentId: 'agent_bench', scopes: ['read'] }, ok: true };
    return { content: [{ type: 'text', text: JSON.stringify(payload, null, 2) }], structuredContent: payload };
  });
  return server;
}

const httpServer = http.createServer(async (req, res) => {
  if (req.method !== 'POST') {
    res.writeHead(405, { Allow: 'POST' }).end();
    return;
  }
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  let body;
  try {
    body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  } catch {
    res.writeHead(400).end();
    return;
  }
  const server = makeServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on('close', () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
});
httpServer.keepAliveTimeout = 0;
httpServer.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${httpServer.address().port}\n`);
});
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
