// Firefox installed as a snap keeps its profiles in ~/snap/firefox/common/.mozilla/firefox: a
// profile Firefox ESR makes there (first run) is trusted by the agent at start-up, and Firefox then
// accepts the agent over TLS; with --no-trust the same profile refuses it. Headless, no token.
//
//   node firefox-installs.mjs AGENT_BINARY
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { freePort, onCleanup, runTest, startAgentProcess, tempDir } from './support.mjs';

const [agentBinary] = process.argv.slice(2);
if (!agentBinary) {
  console.error('usage: node firefox-installs.mjs AGENT_BINARY');
  process.exit(2);
}

function rootTrust(profile) {
  const listing = spawnSync('certutil', ['-L', '-d', `sql:${profile}`], { encoding: 'utf8' });
  const line = listing.stdout.split('\n').find((l) => l.startsWith('KestoXHRService'));
  return line ? line.trim().split(/\s+/).pop() : null;
}

async function launchFirefox(env, profile) {
  const puppeteer = (await import('puppeteer-core')).default;
  const browser = await puppeteer.launch({ browser: 'firefox', executablePath: '/usr/bin/firefox-esr',
    headless: true, userDataDir: profile, env, timeout: 60_000 });
  onCleanup(() => browser.close().catch(() => {}));
  return browser;
}

// Opens https://127.0.0.1:PORT/ in Firefox and asks the agent for its API version from there:
// the version, or the error Firefox gave.
async function askOverTls(env, profile, port) {
  const browser = await launchFirefox(env, profile);
  try {
    const tab = await browser.newPage();
    try {
      await tab.goto(`https://127.0.0.1:${port}/`, { timeout: 30_000 });
    } catch (e) {
      return { error: String(e.message || e) };
    }
    const answer = await tab.evaluate(async () => {
      const reply = await fetch('/', { method: 'POST', headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ action: 'GetAPIVersion' }) });
      return reply.json();
    });
    return { answer };
  } finally {
    await browser.close();
  }
}

await runTest('firefox-installs', 240_000, async () => {
  const home = tempDir('kx-firefox-snap-');
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'), XDG_RUNTIME_DIR: path.join(home, 'runtime') };
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  const root = path.join(home, 'snap', 'firefox', 'common', '.mozilla', 'firefox');
  const profile = path.join(root, 'snap.default');
  fs.mkdirSync(profile, { recursive: true });
  fs.writeFileSync(path.join(root, 'profiles.ini'),
    '[Profile0]\nName=default\nIsRelative=1\nPath=snap.default\nDefault=1\n\n[General]\nStartWithLastProfile=1\nVersion=2\n');
  // First run: Firefox makes the profile's certificate database.
  await (await launchFirefox(env, profile)).close();
  assert.ok(fs.existsSync(path.join(profile, 'cert9.db')), 'Firefox made cert9.db');
  const resources = path.join(home, 'resources');

  for (const trusted of [false, true]) {
    const port = await freePort();
    const args = ['--headless', '--resources', resources, '--ports', String(port), ...(trusted ? [] : ['--no-trust'])];
    const agent = await startAgentProcess(agentBinary, port, args, env);
    if (trusted) {
      assert.match(agent.log, /Firefox profile .*snap\.default: root certificate/, agent.log);
      assert.equal(rootTrust(profile), 'C,,');
    } else {
      assert.equal(rootTrust(profile), null);
    }
    const result = await askOverTls(env, profile, port);
    console.log(`${trusted ? 'trusted' : '--no-trust'}: ${JSON.stringify(result)}`);
    if (trusted) {
      assert.equal(result.error, undefined, result.error);
      assert.equal(result.answer.error_code, '0');
      assert.ok(result.answer.result, 'the API version');
    } else {
      assert.match(result.error ?? '', /SEC_ERROR_UNKNOWN_ISSUER|certificate|Certificate/, JSON.stringify(result));
    }
    agent.child.kill('SIGTERM');
    await new Promise((resolve) => agent.child.once('exit', resolve));
  }
});
