// What the browser tests share: one cleanup list (everything started is ended, whatever happens),
// free ports, temporary folders, starting the agent and the Chromium that the tests launch.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const chromiumPath = '/usr/bin/chromium';
export const chromiumArgs = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Run in reverse order of registration by cleanup().
const cleanups = [];

export function onCleanup(action) {
  cleanups.push(action);
}

export async function cleanup() {
  while (cleanups.length) {
    try { await cleanups.pop()(); } catch (e) { console.error(`cleanup: ${e}`); }
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A new folder below the system's temporary folder, named `prefix` plus a random part; removed by
// the cleanup.
export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  onCleanup(async () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Serves `handler` (an http request listener) on a free port of `host`; returns the port. The
// cleanup closes it.
export async function serveHttp(handler, host = '127.0.0.1') {
  const port = await freePort();
  const server = http.createServer(handler);
  await new Promise((resolve) => server.listen(port, host, resolve));
  onCleanup(() => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }));
  return port;
}

// Starts `agentBinary` with `args` (which make it serve on `port`) and `env`, and waits until it
// serves; {port, log, child}. The cleanup ends it with SIGTERM.
export async function startAgentProcess(agentBinary, port, args, env) {
  const child = spawn(agentBinary, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const agent = { port, log: '', child };
  onCleanup(() => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', resolve);
    child.kill('SIGTERM');
  }));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`agent did not start:\n${agent.log}`)), 30_000);
    child.stderr.on('data', (chunk) => {
      agent.log += chunk;
      if (agent.log.includes(`biding port ${port}`)) { clearTimeout(timer); resolve(); }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`agent exited (${code}):\n${agent.log}`)); });
  });
  return agent;
}

// Runs `body`, then the cleanup, and exits: 0 when `body` finished, 1 when it threw or when
// `timeoutMs` passed first (then with `name`: timed out).
export async function runTest(name, timeoutMs, body) {
  const deadline = setTimeout(() => {
    console.error(`${name}: timed out`);
    process.exitCode = 1;
    cleanup().finally(() => process.exit(1));
  }, timeoutMs);
  let failed = false;
  try {
    await body();
  } catch (e) {
    failed = true;
    console.error(e);
  } finally {
    await cleanup();
    clearTimeout(deadline);
  }
  process.exit(failed ? 1 : 0);
}
