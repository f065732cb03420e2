// A static file server for web/, on the loopback addresses only.
//   node serve-web.mjs FOLDER PORT
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const [folder, portText] = process.argv.slice(2);
const root = path.resolve(folder ?? '.');
const port = Number(portText ?? 8000);
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.json': 'application/json', '.png': 'image/png', '.svg': 'image/svg+xml' };

function handle(request, response) {
  let pathname;
  try {
    pathname = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
  } catch {
    response.writeHead(400).end();
    return;
  }
  if (pathname.endsWith('/')) pathname += 'demo.html';
  const file = path.resolve(root, '.' + pathname);
  // Only files inside the folder are served.
  if (file !== root && !file.startsWith(root + path.sep)) {
    response.writeHead(403).end();
    return;
  }
  fs.readFile(file, (error, data) => {
    if (error || (request.method !== 'GET' && request.method !== 'HEAD')) {
      response.writeHead(error ? 404 : 405).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
    response.end(request.method === 'HEAD' ? undefined : data);
  });
}

const servers = [];
for (const host of ['127.0.0.1', '::1']) {
  const server = http.createServer(handle);
  servers.push(new Promise((resolve) => {
    server.once('error', (e) => resolve(host === '127.0.0.1' ? e : null));  // no IPv6 loopback: fine
    server.listen(port, host, () => resolve(null));
  }));
}
const [v4Error] = await Promise.all(servers);
if (v4Error) {
  console.error(`Cannot serve on port ${port}: ${v4Error.message}`);
  process.exit(1);
}
console.log(`Demo page: http://localhost:${port}/demo.html  (serving ${root}; Ctrl+C ends)`);
