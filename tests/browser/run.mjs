// Browser test: a page in a real headless Chromium calls the agent over HTTPS.
//
//   node run.mjs AGENT_BINARY EXPECTED_VERSION ARTIFACTS_DIR
//
// The agent starts as on a new machine (empty HOME, empty resources folder): it makes its own
// certificates and trusts its root in $HOME/.pki/nssdb. Chromium, started with that HOME and no
// certificate override, must accept the endpoint. A page served from http://localhost POSTs
// GetAPIVersion with Content-Type application/json (a preflighted cross-origin request) and shows
// the envelope. Checked as well: the same request without a Referer is known by its Origin; a page
// served with Referrer-Policy: no-referrer works from an allowed host and is refused (0x1001) from
// a host that is not allowed (127.0.0.2); and an agent started with --no-trust is not accepted by
// the browser (so the trust, not some leniency, is what makes the first call work). Screenshots are
// kept in ARTIFACTS_DIR.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromiumArgs, chromiumPath, freePort, onCleanup, runTest, serveHttp, startAgentProcess, tempDir } from './support.mjs';

const [agentBinary, expectedVersion, artifactsDir] = process.argv.slice(2);
if (!agentBinary || !expectedVersion || !artifactsDir) {
  console.error('usage: node run.mjs AGENT_BINARY EXPECTED_VERSION ARTIFACTS_DIR');
  process.exit(2);
}

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.error('playwright-core is not installed in tests/browser: run scripts/install-deps.sh');
  process.exit(1);
}

function tempHome(name) {
  return tempDir(`kx-browser-${name}-`);
}

// Starts the agent with HOME set to `home` and waits until it serves; returns its port and log.
async function startAgent(home, extraArgs = []) {
  const port = await freePort();
  return startAgentProcess(agentBinary, port,
    ['--headless', '--resources', path.join(home, 'resources'), '--ports', String(port), ...extraArgs],
    { ...process.env, HOME: home });
}

// The test page. It calls the agent named in its query twice (default Referer, then none) and
// shows both answers.
const page = `<!doctype html>
<html><head><meta charset="utf-8"><title>KestoXHRService browser test</title>
<style>body{font:16px sans-serif;margin:24px} pre{background:#f4f4f4;padding:12px;font-size:14px}</style>
</head><body>
<h1>KestoXHRService</h1>
<p id="agent"></p>
<pre id="out">waiting for the agent...</pre>
<script>
async function call(agent, referrerPolicy) {
  try {
    const init = { method: 'POST', headers: { 'Content-Type': 'application/json' },
                   body: JSON.stringify({ action: 'GetAPIVersion' }) };
    if (referrerPolicy) init.referrerPolicy = referrerPolicy;
    const response = await fetch(agent, init);
    return { status: response.status, envelope: await response.json() };
  } catch (e) {
    return { error: String(e) };
  }
}
(async () => {
  const agent = new URLSearchParams(location.search).get('agent');
  document.getElementById('agent').textContent = 'Agent: ' + agent;
  const results = { withReferer: await call(agent), withoutReferer: await call(agent, 'no-referrer') };
  const out = document.getElementById('out');
  out.textContent = JSON.stringify(results, null, 2);
  out.dataset.done = 'yes';
})();
</script>
</body></html>
`;

// Serves the page at / and, with the header Referrer-Policy: no-referrer, at /no-referrer.
function startPageServer(host) {
  return serveHttp((request, response) => {
    const pathname = new URL(request.url, 'http://localhost').pathname;
    if (request.method === 'GET' && (pathname === '/' || pathname === '/no-referrer')) {
      const headers = { 'Content-Type': 'text/html; charset=utf-8' };
      if (pathname === '/no-referrer') headers['Referrer-Policy'] = 'no-referrer';
      response.writeHead(200, headers);
      response.end(page);
    } else {
      response.writeHead(404);
      response.end();
    }
  }, host);
}

// Opens the page at `pageUrl` in a fresh Chromium that reads the NSS database of `home`; returns
// the results.
async function runPage(home, pageUrl, agentPort, screenshot) {
  const browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs,
    env: { ...process.env, HOME: home }, timeout: 60_000 });
  onCleanup(() => browser.close());
  const tab = await browser.newPage({ viewport: { width: 900, height: 600 } });
  const failures = [];
  tab.on('requestfailed', (request) => failures.push(request.failure()?.errorText ?? 'unknown'));
  const agentUrl = `https://127.0.0.1:${agentPort}/`;
  await tab.goto(`${pageUrl}?agent=${encodeURIComponent(agentUrl)}`);
  await tab.waitForSelector('#out[data-done="yes"]', { timeout: 30_000 });
  const results = JSON.parse(await tab.textContent('#out'));
  if (screenshot) await tab.screenshot({ path: screenshot, fullPage: true });
  await browser.close();
  return { ...results, failures };
}

await runTest('browser test', 150_000, async () => {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const pagePort = await startPageServer('127.0.0.1');
  const otherHostPort = await startPageServer('127.0.0.2');

  // First start on a new machine: certificates made, root trusted through NSS.
  const home = tempHome('trusted');
  const agent = await startAgent(home);
  assert.match(agent.log, /Install root certificate success/, agent.log);
  const listing = spawnSync('certutil', ['-L', '-d', `sql:${path.join(home, '.pki', 'nssdb')}`], { encoding: 'utf8' });
  assert.match(listing.stdout, /KestoXHRService Local Root CA \S+\s+C,,/, listing.stdout + listing.stderr);

  const screenshot = path.join(artifactsDir, 'get-api-version.png');
  const served = { status: 200, envelope: { action: 'GetAPIVersion', error_code: '0', result: expectedVersion } };
  const forbidden = { status: 200, envelope: { action: 'GetAPIVersion', error_code: '0x1001', error_message: 'URL is forbidden!' } };
  const pages = [
    // [page, what both calls get]
    [`http://localhost:${pagePort}/`, served],                   // Referer and Origin; Origin alone
    [`http://localhost:${pagePort}/no-referrer`, served],        // the page sends no Referer at all
    [`http://127.0.0.2:${otherHostPort}/no-referrer`, forbidden], // its Origin names a host not allowed
  ];
  for (const [index, [pageUrl, expected]] of pages.entries()) {
    const shot = index === 0 ? screenshot : path.join(artifactsDir, `page-${index}.png`);
    const results = await runPage(home, pageUrl, agent.port, shot);
    console.log(`page results (trusted agent, ${pageUrl}):`, JSON.stringify(results));
    assert.deepEqual(results.failures, [], pageUrl);
    assert.deepEqual(results.withReferer, expected, pageUrl);
    assert.deepEqual(results.withoutReferer, expected, pageUrl);
  }
  console.log(`screenshot: ${screenshot}`);

  // The same page against an agent whose root is not trusted: the browser refuses the endpoint.
  const untrustedHome = tempHome('untrusted');
  const untrusted = await startAgent(untrustedHome, ['--no-trust']);
  assert.doesNotMatch(untrusted.log, /Install root certificate/, untrusted.log);
  const refused = await runPage(untrustedHome, `http://localhost:${pagePort}/`, untrusted.port,
    path.join(artifactsDir, 'untrusted-agent.png'));
  console.log('page results (untrusted agent):', JSON.stringify(refused));
  assert.match(refused.withReferer.error ?? '', /Failed to fetch/);
  assert.ok(refused.failures.includes('net::ERR_CERT_AUTHORITY_INVALID'), refused.failures.join(', '));
  console.log('browser test: passed');
});
