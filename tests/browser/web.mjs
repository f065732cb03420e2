// Browser tests of web/: the demo page and the JavaScript client in real browsers against the real
// agent, on a SoftHSM token made by scripts/make-demo-token.sh in a temporary HOME.
//
//   node web.mjs SCENARIO AGENT_BINARY SOURCE_DIR SCREENSHOT_DIR
//
// Scenarios:
//   demo-chromium   headless Chromium (playwright-core, /usr/bin/chromium) runs the demo page's tour
//                   with Sign and SignPKCS7; the agent runs as a tray application on the X display
//                   (run under xvfb-run) and the PIN is typed into its dialog with xdotool.
//   demo-firefox    the same in Firefox ESR (puppeteer-core over WebDriver BiDi), with a fresh profile
//                   that the agent trusts its root in at start-up; then with --no-trust, refused.
//   public-page     a page treated as public by Chromium: over plain HTTP from a public host,
//                   insecure-page; refused without the local-network permission (the client says
//                   why, in Chromium's current words), served with it.
//   lna-wait        headed Chromium on Xvfb: a public page's first look at the agent waits while the
//                   browser's Local Network Access prompt is on screen; the prompt's Allow, pressed
//                   with xdotool after 12 s, lets the page through.
//   sign-in         a page signs its user in (authenticate) and signs a server's digest (signDigest)
//                   through the tray agent on Xvfb, the PIN typed into each dialog (screenshots of
//                   both); the README's server-side checks accept what the page got: its Node
//                   verifyAuthToken for the page's origin alone, openssl pkeyutl for the digest.
//   client-errors   the client's error mapping, a table of cases against a real agent.
//   client-keys     the client's verifySignature() on RSA and EC signatures made by openssl.
//   page-api        a page written against the documented API alone (api-page.html), with the tray
//                   agent on Xvfb: ports through the options, the port remembered for the session,
//                   call('sign') in lower case, aborting before and after sending, and another
//                   page's dialog holding the agent's action (GetAPIVersion still answered).
//   busy-agent      while a PIN dialog of the tray agent (on Xvfb) holds it, another client's
//                   getAPIVersion() is answered and its getCardSN() rejects at once with kind 'busy'
//                   (HTTP 503, 0x503); once the dialog is cancelled with xdotool the agent serves
//                   the page again.
import assert from 'node:assert/strict';
import { spawnSync, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { chromiumArgs, chromiumPath, freePort, onCleanup, runTest, serveHttp, startAgentProcess, tempDir as newTempDir }
  from './support.mjs';

const [scenario, agentBinary, sourceDir, screenshotDir] = process.argv.slice(2);
if (!scenario || !agentBinary || !sourceDir || !screenshotDir) {
  console.error('usage: node web.mjs SCENARIO AGENT_BINARY SOURCE_DIR SCREENSHOT_DIR');
  process.exit(2);
}
const webDir = path.join(sourceDir, 'web');
const demoPin = '123456';
const demoSerial = '1A2B3C4D';
const firefoxPath = '/usr/bin/firefox-esr';

// Each line of output with the seconds since the start.
const started = Date.now();
for (const name of ['log', 'error']) {
  const write = console[name].bind(console);
  console[name] = (...args) => write(`[${((Date.now() - started) / 1000).toFixed(1)}s]`, ...args);
}

function tempDir(name) {
  return newTempDir(`kx-web-${name}-`);
}

// A new user: HOME, XDG folders and the demo token (with its settings) in a temporary folder.
function newUser(name) {
  const home = tempDir(name);
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'), XDG_RUNTIME_DIR: path.join(home, 'runtime') };
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  const data = path.join(env.XDG_DATA_HOME, 'KestoXHRService');
  const conf = execFileSync('bash', [path.join(sourceDir, 'scripts', 'make-demo-token.sh'), data],
    { env, encoding: 'utf8' }).trim();
  env.SOFTHSM2_CONF = conf;
  return { home, env, resources: path.join(data, 'resources') };
}

// Starts the agent for `user` and waits until it serves; {port, log, child}.
async function startAgent(user, { tray = false, extraArgs = [] } = {}) {
  const port = await freePort();
  const args = ['--resources', user.resources, '--ports', String(port), ...extraArgs];
  const env = { ...user.env };
  if (tray) {
    assert.ok(process.env.DISPLAY, 'the tray agent needs an X display: run under xvfb-run');
    env.QT_QPA_PLATFORM = 'xcb';
  } else {
    args.unshift('--headless');
  }
  return startAgentProcess(agentBinary, port, args, env);
}

// Serves web/ (and `extra` pages by path) on `host`; returns the port.
function serveWeb(host = '127.0.0.1', extra = {}) {
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };
  return serveHttp((request, response) => {
    const pathname = new URL(request.url, 'http://localhost').pathname;
    if (extra[pathname]) {
      response.writeHead(200, { 'Content-Type': types['.html'] });
      response.end(extra[pathname]);
      return;
    }
    const file = path.join(webDir, path.basename(pathname));
    if (!fs.existsSync(file)) { response.writeHead(404); response.end(); return; }
    response.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
    response.end(fs.readFileSync(file));
  }, host);
}

// Types the demo PIN into each "Token PIN" dialog of the agent that shows until `done` is set.
function pinTyper(state) {
  const loop = async () => {
    while (!state.done) {
      const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', 'Token PIN'], { encoding: 'utf8' });
      const window = found.stdout.trim().split('\n')[0];
      if (window) {
        spawnSync('xdotool', ['windowfocus', '--sync', window]);
        spawnSync('xdotool', ['type', '--delay', '30', demoPin]);
        spawnSync('xdotool', ['key', 'Return']);
        state.typed += 1;
        await new Promise((r) => setTimeout(r, 1500));
      } else {
        await new Promise((r) => setTimeout(r, 200));
      }
    }
  };
  return loop();
}

function demoUrl(pagePort, agentPort, tour) {
  return `http://localhost:${pagePort}/demo.html?ports=${agentPort}&http=0&pin=${demoPin}&serial=${demoSerial}&tour=${tour}`;
}

// The tour's summary must show every step answered "0", the texts back and the signatures valid.
function checkTour(summary, { signing }) {
  assert.equal(summary.error, null, JSON.stringify(summary));
  const names = summary.steps.map((s) => s.name);
  const expected = ['GetAPIVersion', 'LoadLib', 'CheckPassword', 'selectCertificateBySerialNum', 'ExchangeKey',
    'Encrypt/Decrypt session', 'Encrypt/Decrypt DES', 'EncryptPin', 'EncryptPinByPubkey'];
  if (signing) expected.push('Sign', 'SignPKCS7');
  assert.deepEqual(names, expected);
  for (const step of summary.steps) assert.equal(step.error_code, '0', JSON.stringify(step));
  const byName = Object.fromEntries(summary.steps.map((s) => [s.name, s]));
  assert.match(byName.GetAPIVersion.agent, /^https:\/\/127\.0\.0\.1:\d+\/$/, 'reached over HTTPS');
  assert.match(byName.selectCertificateBySerialNum.subject, /CN=Demo User/);
  assert.equal(byName['Encrypt/Decrypt session'].same, true);
  assert.equal(byName['Encrypt/Decrypt DES'].same, true);
  if (signing) {
    assert.deepEqual(byName.Sign.verified, [true, true], 'both signatures valid (WebCrypto)');
    assert.deepEqual(byName.SignPKCS7.verified, [true, true]);
    for (const signer of byName.SignPKCS7.signers) {
      assert.equal(signer.serialNumber, demoSerial);
      assert.match(signer.subject, /CN=Demo User/);
      assert.match(signer.issuer, /CN=Kesto Demo CA/);
    }
  }
}

// ---- scenarios ---------------------------------------------------------------------------------

async function demoChromium() {
  const { chromium } = await import('playwright-core');
  const user = newUser('chromium');
  const agent = await startAgent(user, { tray: true });
  assert.match(agent.log, /Install root certificate success/);
  const pagePort = await serveWeb();
  const browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs, env: user.env });
  onCleanup(() => browser.close());
  const tab = await browser.newPage({ viewport: { width: 1200, height: 1000 } });
  tab.on('console', (m) => console.log(`page: ${m.text()}`));
  const typing = { done: false, typed: 0 };
  const typer = pinTyper(typing);
  await tab.goto(demoUrl(pagePort, agent.port, 'sign'));
  await tab.waitForSelector('#summary[data-done="yes"]', { timeout: 90_000 });
  typing.done = true;
  await typer;
  const summary = JSON.parse(await tab.textContent('#summary'));
  const shot = path.join(screenshotDir, 'demo-chromium.png');
  await tab.screenshot({ path: shot, fullPage: true });
  console.log(`screenshot: ${shot}`);
  console.log(JSON.stringify(summary));
  assert.ok(typing.typed >= 1, 'the PIN was typed into the agent\'s dialog');
  checkTour(summary, { signing: true });
}

// A Firefox profile listed in the user's profiles.ini, as Firefox 153 lists a new profile.
function firefoxProfile(user) {
  const root = path.join(user.env.XDG_CONFIG_HOME, 'mozilla', 'firefox');
  const dir = path.join(root, 'test.default-esr');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(root, 'profiles.ini'),
    '[Profile0]\nName=default-esr\nIsRelative=1\nPath=test.default-esr\nDefault=1\n\n[General]\nStartWithLastProfile=1\nVersion=2\n');
  return dir;
}

async function launchFirefox(user, profile) {
  const puppeteer = (await import('puppeteer-core')).default;
  const browser = await puppeteer.launch({ browser: 'firefox', executablePath: firefoxPath, headless: true,
    userDataDir: profile, env: user.env, timeout: 60_000 });
  onCleanup(() => browser.close().catch(() => {}));
  return browser;
}

// Closes Firefox and waits for its process to end: until then it holds the profile's lock, and an
// agent started meanwhile rightly leaves a profile in use alone.
async function closeFirefox(browser) {
  const firefox = browser.process();
  const ended = firefox && firefox.exitCode === null && firefox.signalCode === null
    ? new Promise((resolve) => firefox.once('exit', resolve)) : Promise.resolve();
  await browser.close();
  await ended;
}

function rootInProfile(profile) {
  const listing = spawnSync('certutil', ['-L', '-d', `sql:${profile}`], { encoding: 'utf8' });
  const line = listing.stdout.split('\n').find((l) => l.startsWith('KestoXHRService'));
  return line ? line.trim().split(/\s+/).pop() : null;
}

async function demoFirefox() {
  const pagePort = await serveWeb();
  for (const trusted of [true, false]) {
    const user = newUser(trusted ? 'firefox' : 'firefox-no-trust');
    const profile = firefoxProfile(user);
    // First run: Firefox makes the profile's certificate database.
    let browser = await launchFirefox(user, profile);
    await closeFirefox(browser);
    assert.ok(fs.existsSync(path.join(profile, 'cert9.db')), 'Firefox made cert9.db');
    assert.equal(rootInProfile(profile), null);

    const agent = await startAgent(user, { tray: trusted, extraArgs: trusted ? [] : ['--no-trust'] });
    if (trusted) {
      assert.match(agent.log, new RegExp(`Firefox profile ${profile.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: root certificate`));
      assert.equal(rootInProfile(profile), 'C,,');
    } else {
      assert.doesNotMatch(agent.log, /Firefox profile/);
      assert.equal(rootInProfile(profile), null);
    }

    browser = await launchFirefox(user, profile);
    const tab = await browser.newPage();
    await tab.setViewport({ width: 1200, height: 1000 });
    tab.on('console', (m) => console.log(`page: ${m.text()}`));
    const typing = { done: false, typed: 0 };
    const typer = trusted ? pinTyper(typing) : Promise.resolve();
    await tab.goto(demoUrl(pagePort, agent.port, trusted ? 'sign' : 'basic'));
    await tab.waitForSelector('#summary[data-done="yes"]', { timeout: 90_000 });
    typing.done = true;
    await typer;
    const summary = JSON.parse(await tab.$eval('#summary', (e) => e.textContent));
    const shot = path.join(screenshotDir, trusted ? 'demo-firefox.png' : 'demo-firefox-no-trust.png');
    await tab.screenshot({ path: shot, fullPage: true });
    console.log(`screenshot: ${shot}`);
    console.log(JSON.stringify(summary));
    if (trusted) {
      // While this Firefox runs, another start of the agent leaves its profile alone.
      const again = await startAgent({ ...user, env: { ...user.env, XDG_RUNTIME_DIR: tempDir('runtime') } });
      assert.match(again.log, /Firefox profile .* is in use \(\.parentlock is locked\)/, again.log);
    }
    await browser.close();
    if (trusted) {
      assert.ok(typing.typed >= 1, 'the PIN was typed into the agent\'s dialog');
      checkTour(summary, { signing: true });
    } else {
      // HTTPS refused (root not trusted in this profile); plain HTTP was turned off by the page.
      assert.match(summary.steps[0].error ?? '', /^untrusted: .*certificate/, JSON.stringify(summary));
    }
  }
}

// A page of the client alone, calling GetAPIVersion; its outcome in #out.
const clientPage = `<!doctype html><html><head><meta charset="utf-8"><title>client</title></head><body>
<pre id="out">running</pre>
<script type="module">
import { KestoClient } from './kesto-client.js';
const q = new URLSearchParams(location.search);
const client = new KestoClient({ ports: q.get('ports').split(',').map(Number), allowHttp: q.get('http') !== '0' });
const out = document.getElementById('out');
try {
  const envelope = await client.getAPIVersion();
  out.textContent = JSON.stringify({ envelope, agent: client.agent });
} catch (e) {
  out.textContent = JSON.stringify({ kind: e.kind, message: e.message, permission: await KestoClient.localNetworkPermission() });
}
out.dataset.done = 'yes';
</script></body></html>`;

async function publicPage() {
  const { chromium } = await import('playwright-core');
  const user = newUser('public');
  console.log('token made');
  const agent = await startAgent(user);
  console.log('agent started');
  const pagePort = await serveWeb('127.0.0.1', { '/client.html': clientPage });
  const intranetPort = await serveWeb('127.0.0.2', { '/client.html': clientPage });
  const origin = `http://127.0.0.1:${pagePort}`;
  const browser = await chromium.launch({ executablePath: chromiumPath, env: user.env,
    args: [...chromiumArgs,
      `--ip-address-space-overrides=127.0.0.1:${pagePort}=public,127.0.0.2:${intranetPort}=private`,
      '--host-resolver-rules=MAP public.example 127.0.0.1, MAP intranet.corp 127.0.0.2'] });
  onCleanup(() => browser.close());
  console.log('browser started');

  // A public site's page over plain HTTP is no secure context: only HTTPS can fix that, whatever
  // the permission says.
  {
    const context = await browser.newContext();
    const tab = await context.newPage();
    await tab.goto(`http://public.example:${pagePort}/client.html?ports=${agent.port}`);
    await tab.waitForSelector('#out[data-done="yes"]', { timeout: 60_000 });
    const outcome = JSON.parse(await tab.textContent('#out'));
    console.log('public plain-HTTP page:', JSON.stringify(outcome));
    assert.equal(outcome.kind, 'insecure-page', JSON.stringify(outcome));
    assert.match(outcome.message, /serve the page over HTTPS/);
    await context.close();
  }
  // An intranet page over plain HTTP whose agent is not running: unreachable, not a permission to
  // allow (the browser reads "denied" for an insecure page's permission whatever the settings).
  {
    const context = await browser.newContext();
    const tab = await context.newPage();
    const stopped = await freePort();
    await tab.goto(`http://intranet.corp:${intranetPort}/client.html?ports=${stopped}`);
    await tab.waitForSelector('#out[data-done="yes"]', { timeout: 60_000 });
    const outcome = JSON.parse(await tab.textContent('#out'));
    console.log('intranet page, no agent:', JSON.stringify(outcome));
    assert.equal(outcome.kind, 'unreachable', JSON.stringify(outcome));
    await context.close();
  }
  for (const grant of [false, true]) {
    const context = await browser.newContext({ viewport: { width: 1000, height: 400 } });
    console.log('context');
    if (grant) await context.grantPermissions(['local-network-access'], { origin });
    const tab = await context.newPage();
    const messages = [];
    tab.on('console', (m) => messages.push(m.text()));
    await tab.goto(`${origin}/client.html?ports=${agent.port}`);
    console.log('page loaded');
    await tab.waitForSelector('#out[data-done="yes"]', { timeout: 60_000 });
    const outcome = JSON.parse(await tab.textContent('#out'));
    await tab.screenshot({ path: path.join(screenshotDir, `public-page-${grant ? 'granted' : 'refused'}.png`) });
    console.log(`permission ${grant ? 'granted' : 'not granted'}:`, JSON.stringify(outcome));
    if (grant) {
      assert.equal(outcome.envelope?.error_code, '0', JSON.stringify(outcome));
      assert.match(outcome.agent, /^https:/);
    } else {
      assert.equal(outcome.kind, 'local-network', JSON.stringify(outcome));
      assert.match(outcome.message, /"Apps on device" to Allow \(older Chromium: "Local network access"\)/);
      assert.ok(messages.some((m) => m.includes('Permission was denied for this request to access the `loopback` address space')),
        messages.join('\n'));
    }
    await context.close();
  }
}

async function signIn() {
  const { chromium } = await import('playwright-core');
  const user = newUser('sign-in');
  const agent = await startAgent(user, { tray: true });
  const nonce = crypto.randomBytes(32).toString('base64');
  const digest = crypto.createHash('sha384').update('the server\'s document').digest('hex').toUpperCase();
  const page = `<!doctype html><html><head><meta charset="utf-8"><title>sign-in</title></head><body>
<pre id="out">running</pre>
<script type="module">
import { KestoClient } from './kesto-client.js';
const kesto = new KestoClient({ ports: [${agent.port}] });
const out = document.getElementById('out');
const answers = {};
try {
  answers.info = await kesto.getAgentInfo();
  answers.load = await kesto.loadLib('eToken');
  answers.auth = await kesto.authenticate(${JSON.stringify(nonce)}, { serialNo: '${demoSerial}' });
  answers.digest = await kesto.signDigest('${digest}', 'SHA-384', { serialNo: '${demoSerial}' });
  answers.cert = await kesto.selectCertificateBySerialNum('${demoSerial}');
} catch (e) {
  answers.error = { kind: e.kind, message: e.message };
}
out.textContent = JSON.stringify(answers);
out.dataset.done = 'yes';
</script></body></html>`;
  const pagePort = await serveWeb('127.0.0.1', { '/signin.html': page });
  const origin = `http://localhost:${pagePort}`;
  const browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs, env: user.env });
  onCleanup(() => browser.close());
  const tab = await browser.newPage();
  // The PIN typed into each dialog, each shown first (what the PIN is for is in it).
  // A dialog still shown 10 s after its PIN was typed (the keys went elsewhere on a loaded
  // machine) is typed into again; each dialog is counted and photographed once.
  const state = { done: false, shots: [], windows: new Set() };
  const typer = (async () => {
    while (!state.done) {
      const window = spawnSync('xdotool', ['search', '--onlyvisible', '--name', 'Token PIN'], { encoding: 'utf8' })
        .stdout.trim().split('\n')[0];
      if (!window) { await new Promise((r) => setTimeout(r, 200)); continue; }
      await new Promise((r) => setTimeout(r, 800));  // the dialog laid out and its field focused
      if (!state.windows.has(window)) {
        state.windows.add(window);
        const shot = path.join(screenshotDir, `sign-in-pin-${state.shots.length + 1}.png`);
        spawnSync('import', ['-window', window, shot]);
        state.shots.push(shot);
      }
      spawnSync('xdotool', ['windowfocus', '--sync', window]);
      spawnSync('xdotool', ['type', '--delay', '30', demoPin]);
      spawnSync('xdotool', ['key', 'Return']);
      // That dialog gone (however loaded the machine) before the next one is looked for.
      for (let i = 0; i < 100; ++i) {
        const shown = spawnSync('xdotool', ['search', '--onlyvisible', '--name', 'Token PIN'], { encoding: 'utf8' })
          .stdout.split('\n');
        if (!shown.includes(window)) break;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  })();
  await tab.goto(`${origin}/signin.html`);
  await tab.waitForSelector('#out[data-done="yes"]', { timeout: 90_000 });
  state.done = true;
  await typer;
  const answers = JSON.parse(await tab.textContent('#out'));
  console.log(JSON.stringify(answers));
  console.log('screenshots:', state.shots.join(' '));
  assert.equal(answers.error, undefined, JSON.stringify(answers.error));
  assert.ok(answers.info.result.features.includes('authenticate'), JSON.stringify(answers.info));
  assert.equal(answers.auth.error_code, '0', JSON.stringify(answers.auth));
  assert.equal(answers.digest.error_code, '0', JSON.stringify(answers.digest));
  assert.equal(state.windows.size, 2, 'one PIN dialog for each');

  // The README's Node check, as a server would run it.
  const readme = fs.readFileSync(path.join(sourceDir, 'README.md'), 'utf8');
  const block = readme.match(/^```mjs\n([\s\S]*?)^```/m);
  assert.ok(block, 'the README has its Node check of a sign-in token');
  const dir = tempDir('sign-in-server');
  fs.writeFileSync(path.join(dir, 'verify.mjs'), block[1]);
  const { verifyAuthToken } = await import(path.join(dir, 'verify.mjs'));
  assert.equal(await verifyAuthToken(answers.auth.result, origin, nonce), true, 'valid for the page that asked');
  assert.equal(await verifyAuthToken(answers.auth.result, `http://localhost:${pagePort + 1}`, nonce), false,
    'not valid for another origin');
  assert.equal(await verifyAuthToken(answers.auth.result, origin, `${nonce}x`), false, 'not valid for another nonce');

  // The digest's signature, with openssl as the README shows.
  fs.writeFileSync(path.join(dir, 'cert.der'), Buffer.from(answers.cert.result.certificate, 'base64'));
  execFileSync('openssl', ['x509', '-inform', 'DER', '-in', 'cert.der', '-pubkey', '-noout', '-out', 'signer-key.pem'],
    { cwd: dir });
  fs.writeFileSync(path.join(dir, 'digest.bin'), Buffer.from(digest, 'hex'));
  fs.writeFileSync(path.join(dir, 'signature.bin'), Buffer.from(answers.digest.result, 'hex'));
  execFileSync('openssl', ['pkeyutl', '-verify', '-pubin', '-inkey', 'signer-key.pem', '-pkeyopt', 'digest:sha384',
    '-in', 'digest.bin', '-sigfile', 'signature.bin'], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
}

// A person who reads the browser's Local Network Access prompt for 12 s before pressing Allow: the
// client's first look waits for the answer (no time-out of its own while the permission is
// 'prompt') and then reaches the agent. Headed Chromium on Xvfb shows the prompt inside its window,
// under the location bar's left end.
async function lnaWait() {
  const { chromium } = await import('playwright-core');
  assert.ok(process.env.DISPLAY, 'headed Chromium needs an X display: run under xvfb-run');
  const user = newUser('lna-wait');
  const settings = path.join(user.resources, 'KestoXHRService.json');
  const own = fs.existsSync(settings) ? JSON.parse(fs.readFileSync(settings, 'utf8')) : {};
  fs.writeFileSync(settings, JSON.stringify({ ...own,
    allowed_referer_hosts: ['127.0.0.1', 'localhost', 'http://public.example'] }));
  const agent = await startAgent(user);
  const page = `<!doctype html><html><head><meta charset="utf-8"><title>lna-wait</title></head><body>
<pre id="out">running</pre>
<script type="module">
import { KestoClient } from './kesto-client.js';
const out = document.getElementById('out');
const started = performance.now();
const permission = await KestoClient.localNetworkPermission();
const client = new KestoClient({ ports: [${agent.port}] });
try {
  const envelope = await client.getAPIVersion();
  out.textContent = JSON.stringify({ permission, envelope, agent: client.agent, ms: performance.now() - started });
} catch (e) {
  out.textContent = JSON.stringify({ permission, kind: e.kind, message: e.message, ms: performance.now() - started });
}
out.dataset.done = 'yes';
</script></body></html>`;
  const pagePort = await serveWeb('127.0.0.1', { '/wait.html': page });
  const browser = await chromium.launch({ executablePath: chromiumPath, env: user.env, headless: false,
    args: [...chromiumArgs.filter((a) => a !== '--headless'), '--window-position=0,0', '--window-size=1000,700',
      '--force-device-scale-factor=1', `--ip-address-space-overrides=127.0.0.1:${pagePort}=public`,
      // A public site's name; its plain-HTTP page counts as secure here, as an HTTPS page would.
      '--host-resolver-rules=MAP public.example 127.0.0.1',
      `--unsafely-treat-insecure-origin-as-secure=http://public.example:${pagePort}`] });
  onCleanup(() => browser.close());
  const context = await browser.newContext({ viewport: null });
  const tab = await context.newPage();
  const messages = [];
  tab.on('console', (m) => messages.push(m.text()));
  await tab.goto(`http://public.example:${pagePort}/wait.html`);
  await new Promise((r) => setTimeout(r, 12_000));
  const shot = (name) => spawnSync('import', ['-window', 'root', path.join(screenshotDir, `lna-wait-${name}.png`)]);
  shot('prompt');
  assert.equal(await tab.textContent('#out'), 'running', 'the page still waits for the person after 12 s');
  const window = spawnSync('xdotool', ['search', '--onlyvisible', '--name', 'lna-wait - Chromium$'], { encoding: 'utf8' })
    .stdout.trim().split('\n')[0];
  assert.ok(window, 'the Chromium window is found');
  // Alt+Shift+A takes the keyboard into the browser's prompt (on its Block button); Tab, Allow.
  spawnSync('xdotool', ['windowfocus', '--sync', window]);
  spawnSync('xdotool', ['key', '--delay', '300', 'alt+shift+a', 'Tab']);
  shot('focus');
  spawnSync('xdotool', ['key', 'Return']);
  await tab.waitForSelector('#out[data-done="yes"]', { timeout: 30_000 });
  shot('allowed');
  const outcome = JSON.parse(await tab.textContent('#out'));
  console.log('prompt answered after 12 s:', JSON.stringify(outcome), messages.join('\n'));
  assert.equal(outcome.permission, 'prompt', JSON.stringify(outcome));
  assert.equal(outcome.envelope?.error_code, '0', JSON.stringify(outcome));
  assert.equal(outcome.agent, `https://127.0.0.1:${agent.port}/`);
  assert.ok(outcome.ms >= 12_000, JSON.stringify(outcome));
}

// The client's verifySignature() in Chromium on signatures of the forms Sign answers, made here by
// the openssl command line: RSA PKCS#1 v1.5 and DER ECDSA-Sig-Values on P-256, P-384 and P-521,
// with each hash; each also checked against a changed text and a changed signature.
async function clientKeys() {
  const { chromium } = await import('playwright-core');
  const dir = tempDir('client-keys');
  const text = 'Pay 100 to 12-345 \u00e9';
  fs.writeFileSync(path.join(dir, 'text.txt'), text);
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  const cases = [];
  for (const [name, keyArgs] of [['rsa', ['-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048']],
    ['p256', ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256']],
    ['p384', ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-384']],
    ['p521', ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-521']]]) {
    openssl('genpkey', ...keyArgs, '-out', `${name}.key`);
    openssl('req', '-new', '-x509', '-key', `${name}.key`, '-subj', `/CN=${name}`, '-days', '2', '-outform', 'DER',
      '-out', `${name}.der`);
    const certificate = fs.readFileSync(path.join(dir, `${name}.der`)).toString('base64');
    for (const hash of ['SHA-256', 'SHA-384', 'SHA-512']) {
      openssl('dgst', `-${hash.replace('-', '').toLowerCase()}`, '-sign', `${name}.key`, '-out', 'sig.bin', 'text.txt');
      const signature = fs.readFileSync(path.join(dir, 'sig.bin')).toString('hex').toUpperCase();
      cases.push({ name: `${name} ${hash}`, certificate, hash, signature });
    }
  }
  const page = `<!doctype html><meta charset="utf-8"><pre id="out"></pre><script type="module">
    import { verifySignature } from './kesto-client.js';
    const cases = ${JSON.stringify(cases)};
    const text = ${JSON.stringify(text)};
    const results = [];
    for (const c of cases) {
      const flipped = (c.signature[10] === '0' ? '1' : '0');
      results.push({ name: c.name,
        valid: await verifySignature(c.certificate, text, c.signature, c.hash),
        otherText: await verifySignature(c.certificate, text + '!', c.signature, c.hash),
        otherSignature: await verifySignature(c.certificate, text,
          c.signature.slice(0, 10) + flipped + c.signature.slice(11), c.hash) });
    }
    const out = document.getElementById('out');
    out.textContent = JSON.stringify(results);
    out.dataset.done = 'yes';
  </script>`;
  const pagePort = await serveWeb('127.0.0.1', { '/keys.html': page });
  const browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs });
  onCleanup(() => browser.close());
  const tab = await browser.newPage();
  await tab.goto(`http://127.0.0.1:${pagePort}/keys.html`);
  await tab.waitForSelector('#out[data-done="yes"]', { timeout: 60_000 });
  const results = JSON.parse(await tab.textContent('#out'));
  assert.equal(results.length, cases.length);
  for (const result of results) {
    console.log(JSON.stringify(result));
    assert.deepEqual(result, { name: result.name, valid: true, otherText: false, otherSignature: false });
  }
}

async function clientErrors() {
  const { chromium } = await import('playwright-core');
  const user = newUser('errors');
  const agent = await startAgent(user);
  const pagePort = await serveWeb('127.0.0.1', { '/client.html': clientPage });
  // A page on 127.0.0.2, a host the agent's settings do not allow (loopback all the same).
  const foreignPort = await serveWeb('127.0.0.2', { '/client.html': clientPage });
  const browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs, env: user.env });
  onCleanup(() => browser.close());
  const tab = await browser.newPage();
  await tab.goto(`http://localhost:${pagePort}/client.html?ports=${agent.port}`);
  await tab.waitForSelector('#out[data-done="yes"]');
  const unused = await freePort();

  // Each case runs in the page: `run` gets the client module and the agent's port, and answers
  // {envelope} or {kind, status, message}.
  const cases = [
    { label: '400: a required "data" missing', run: 'new m.KestoClient({ports:[port]}).call("LoadLib")',
      expect: { kind: 'http-status', status: 400, message: /HTTP 400 \(bad request/ } },
    { label: '422: a body that is not JSON',
      run: `new m.KestoClient({ports:[port], fetch: (u, i) => fetch(u, i.body.includes('GetAPIVersion') ? i : {...i, body: '{"action":'})}).call("Close")`,
      expect: { kind: 'http-status', status: 422, message: /HTTP 422 \(the request body is not JSON\)/ } },
    { label: '501: an unknown action', run: 'new m.KestoClient({ports:[port]}).call("NoSuchAction", {})',
      expect: { kind: 'http-status', status: 501, message: /HTTP 501 \(unknown action/ } },
    { label: '501: a token model the agent does not support', run: 'new m.KestoClient({ports:[port]}).loadLib("NoSuchModel")',
      expect: { kind: 'http-status', status: 501 } },
    { label: '413: a request larger than the agent takes',
      run: 'new m.KestoClient({ports:[port]}).encrypt("session", "x".repeat(9 * 1024 * 1024))',
      expect: { kind: 'http-status', status: 413, message: /too large/ } },
    { label: 'an error code of the token is the page\'s: CheckPassword before LoadLib',
      run: 'new m.KestoClient({ports:[port]}).checkPassword("123456")',
      expect: { envelope: { action: 'CheckPassword', error_code: '0x500' } } },
    { label: 'no agent listening', run: `new m.KestoClient({ports:[${unused}]}).getAPIVersion()`,
      expect: { kind: 'unreachable', message: new RegExp(`No KestoXHRService agent answers on 127\\.0\\.0\\.1 ports ${unused}`) } },
    { label: 'a time-out on an action that does not wait for a person',
      run: 'new m.KestoClient({ports:[port], fetch: (u, i) => i.body.includes("GetAPIVersion") ? fetch(u, i) : new Promise((_, reject) => i.signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))))}).getCardSN({timeout: 300})',
      expect: { kind: 'timeout', message: /did not answer getCardSN within 300 ms/ } },
  ];
  const runInPage = (page, code, port) => page.evaluate(async ({ code: source, port: agentPort }) => {
    const m = await import('./kesto-client.js');
    // eslint-disable-next-line no-new-func
    const call = new Function('m', 'port', `return ${source};`);
    try {
      return { envelope: await call(m, agentPort) };
    } catch (e) {
      return { kind: e.kind, status: e.status, message: e.message, errorCode: e.errorCode };
    }
  }, { code, port });

  let failures = 0;
  const check = (label, outcome, expect) => {
    try {
      if (expect.envelope) {
        for (const [key, value] of Object.entries(expect.envelope)) assert.equal(outcome.envelope?.[key], value);
      } else {
        assert.equal(outcome.kind, expect.kind);
        if (expect.status) assert.equal(outcome.status, expect.status);
        if (expect.message) assert.match(outcome.message, expect.message);
        if (expect.errorCode) assert.equal(outcome.errorCode, expect.errorCode);
      }
      console.log(`ok    ${label}`);
    } catch (e) {
      failures += 1;
      console.log(`FAIL  ${label}: ${JSON.stringify(outcome)}\n      ${e.message}`);
    }
  };
  for (const c of cases) check(c.label, await runInPage(tab, c.run, agent.port), c.expect);

  // 0x1001: a real page from a host outside the agent's allowed hosts.
  const foreign = await browser.newPage();
  await foreign.goto(`http://127.0.0.2:${foreignPort}/client.html?ports=${agent.port}`);
  await foreign.waitForSelector('#out[data-done="yes"]');
  check('0x1001: the page\'s host is not allowed', await runInPage(foreign, 'new m.KestoClient({ports:[port]}).getAPIVersion()', agent.port),
    { kind: 'forbidden', errorCode: '0x1001', message: /not in the agent's allowed hosts/ });
  // connect() already says so: the agent found refuses the page (nothing is remembered).
  check('0x1001: connect() rejects a page whose host is not allowed',
    await runInPage(foreign, 'new m.KestoClient({ports:[port]}).connect()', agent.port),
    { kind: 'forbidden', errorCode: '0x1001', message: /not in the agent's allowed hosts/ });
  assert.equal(failures, 0, `${failures} case(s) failed`);
}

// The agent runs one request's action at a time: a PIN dialog left open holds it. Another client
// is answered meanwhile: GetAPIVersion as always, any other action busy at once (never untrusted).
async function busyAgent() {
  const { chromium } = await import('playwright-core');
  const user = newUser('busy');
  const agent = await startAgent(user, { tray: true });
  const pagePort = await serveWeb('127.0.0.1', { '/client.html': clientPage });
  const browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs, env: user.env });
  onCleanup(() => browser.close());
  const tab = await browser.newPage();
  await tab.goto(`http://localhost:${pagePort}/client.html?ports=${agent.port}`);
  await tab.waitForSelector('#out[data-done="yes"]');
  const before = JSON.parse(await tab.textContent('#out'));
  assert.equal(before.envelope?.error_code, '0', `the agent serves before the dialog: ${JSON.stringify(before)}`);
  assert.match(before.agent, /^https:/, 'the root is trusted: HTTPS is accepted');

  // One client of the page loads the token and asks for the PIN in the agent's dialog (left open).
  const loaded = await tab.evaluate(async (port) => {
    const m = await import('./kesto-client.js');
    const holder = new m.KestoClient({ ports: [port] });
    const envelope = await holder.loadLib('eToken');
    window.held = holder.checkPassword().catch((e) => ({ kind: e.kind, message: e.message }));
    return envelope;
  }, agent.port);
  assert.equal(loaded.error_code, '0', JSON.stringify(loaded));
  const search = () => spawnSync('xdotool', ['search', '--onlyvisible', '--name', 'Token PIN'], { encoding: 'utf8' })
    .stdout.trim().split('\n').filter(Boolean)[0];
  const shown = spawnSync('timeout', ['15', 'xdotool', 'search', '--sync', '--onlyvisible', '--name', 'Token PIN'],
    { encoding: 'utf8' }).stdout.trim();
  assert.ok(shown, 'the PIN dialog is shown');
  console.log('PIN dialog open');

  // Another client of the page meanwhile: GetAPIVersion is answered, any other action is refused
  // at once as busy (HTTP 503, 0x503), not after a time-out. The page gives up on its own after
  // 20 s so that a wait for the dialog shows as a failure, not a hang.
  const outcome = await tab.evaluate(async (port) => {
    const m = await import('./kesto-client.js');
    const client = new m.KestoClient({ ports: [port], probeTimeout: 1000 });
    const settle = (promise) => promise.then((envelope) => ({ envelope }),
      (e) => ({ kind: e.kind, message: e.message, agent: e.agent, status: e.status, errorCode: e.errorCode }));
    const timed = async (promise) => {
      const startedAt = performance.now();
      const gaveUp = new Promise((resolve) => setTimeout(() => resolve({ kind: 'no outcome within 20 s' }), 20_000));
      const result = await Promise.race([settle(promise), gaveUp]);
      return { ...result, ms: Math.round(performance.now() - startedAt) };
    };
    return { version: await timed(client.getAPIVersion()), card: await timed(client.getCardSN()) };
  }, agent.port);
  console.log('while the dialog is open:', JSON.stringify(outcome));
  const shot = path.join(screenshotDir, 'busy-agent.png');
  spawnSync('/usr/bin/import', ['-window', 'root', shot]);
  console.log(`screenshot: ${shot}`);
  assert.equal(outcome.version.envelope?.error_code, '0', JSON.stringify(outcome.version));
  assert.equal(outcome.card.kind, 'busy', JSON.stringify(outcome.card));
  assert.equal(outcome.card.status, 503);
  assert.equal(outcome.card.errorCode, '0x503');
  assert.match(outcome.card.message, new RegExp(`agent on port ${agent.port} is busy with another request`));
  assert.equal(outcome.card.agent, `https://127.0.0.1:${agent.port}/`);
  // At once: no probe time-out, no wait for the dialog.
  assert.ok(outcome.version.ms < 1000 && outcome.card.ms < 1000, JSON.stringify(outcome));
  assert.equal(search(), shown, 'the dialog is still open: the agent was busy all along');

  // Cancelled by the user: the held request answers "0x1" and the agent serves the page again.
  spawnSync('xdotool', ['windowfocus', '--sync', shown]);
  spawnSync('xdotool', ['key', 'Escape']);
  const cancelled = await tab.evaluate(() => window.held);
  assert.equal(cancelled.error_code, '0x1', JSON.stringify(cancelled));
  assert.equal(search(), undefined, 'the dialog is closed');
  const after = await tab.evaluate(async (port) => {
    const m = await import('./kesto-client.js');
    const client = new m.KestoClient({ ports: [port], probeTimeout: 1000 });
    try {
      return { envelope: await client.getAPIVersion(), agent: client.agent };
    } catch (e) {
      return { kind: e.kind, message: e.message };
    }
  }, agent.port);
  console.log('after the dialog:', JSON.stringify(after));
  assert.equal(after.envelope?.error_code, '0', JSON.stringify(after));
  assert.equal(after.agent, `https://127.0.0.1:${agent.port}/`);
}

// A page of our own, written against the documented API alone (api-page.html), with the tray agent
// on Xvfb: the agent on a port given through the options and remembered for the session, Sign called
// as "sign", aborting before and after sending, and the agent held by another page's dialog.
async function pageApi() {
  const { chromium } = await import('playwright-core');
  const user = newUser('page-api');
  const agent = await startAgent(user, { tray: true });
  const apiPage = fs.readFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), 'api-page.html'), 'utf8');
  const pagePort = await serveWeb('127.0.0.1', { '/api-page.html': apiPage });
  const browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs, env: user.env });
  onCleanup(() => browser.close());
  const open = async () => {
    const tab = await browser.newPage();
    tab.on('console', (m) => console.log(`page: ${m.text()}`));
    await tab.goto(`http://localhost:${pagePort}/api-page.html`);
    await tab.waitForSelector('body[data-ready="yes"]');
    return tab;
  };
  const tab = await open();
  const [unused, unusedToo] = [await freePort(), await freePort()];
  const dialogs = () => spawnSync('xdotool', ['search', '--onlyvisible', '--name', 'Token PIN'], { encoding: 'utf8' })
    .stdout.trim().split('\n').filter(Boolean);
  const waitForDialog = () => spawnSync('timeout', ['15', 'xdotool', 'search', '--sync', '--onlyvisible', '--name',
    'Token PIN'], { encoding: 'utf8' }).stdout.trim().split('\n')[0];
  const press = (window, ...keys) => {
    spawnSync('xdotool', ['windowfocus', '--sync', window]);
    for (const key of keys) spawnSync('xdotool', key.startsWith('type:') ? ['type', '--delay', '30', key.slice(5)] : ['key', key]);
  };

  // The agent on a port of its own, given through the options after one where nothing listens.
  const found = await tab.evaluate((ports) => window.page.find(ports), [unused, agent.port]);
  console.log('found:', JSON.stringify(found));
  assert.equal(found.agent, `https://127.0.0.1:${agent.port}/`, JSON.stringify(found));
  assert.equal(found.scheme, 'https');
  // A later client of the page's origin asks the remembered port alone: its look, then the call.
  const again = await tab.evaluate((ports) => window.page.find(ports), [unused, agent.port]);
  assert.deepEqual(again.requests, [found.agent, found.agent], JSON.stringify(again));
  const none = await tab.evaluate((ports) => window.page.find(ports), [unused, unusedToo]);
  assert.equal(none.kind, 'unreachable', JSON.stringify(none));
  // Plain HTTP is tried only when a page allows it.
  assert.match(none.message, new RegExp(`ports ${unused}, ${unusedToo} \\(tried over HTTPS\\)`));
  await tab.evaluate((ports) => window.page.find(ports), [agent.port]);
  const loaded = await tab.evaluate((serial) => window.page.load(serial), demoSerial);
  assert.equal(loaded.loaded, '0', JSON.stringify(loaded));
  assert.equal(loaded.selected, '0', JSON.stringify(loaded));

  // "sign" in lower case waits for the person: the PIN is typed after the 1 s time-out has passed.
  await tab.evaluate((serial) => window.page.startLowerCaseSign(serial, 'hello', 1000), demoSerial);
  const pinDialog = waitForDialog();
  assert.ok(pinDialog, 'the PIN dialog is shown');
  await new Promise((r) => setTimeout(r, 1500));
  press(pinDialog, `type:${demoPin}`, 'Return');
  const signed = await tab.evaluate(() => window.signed);
  console.log('lower-case sign:', JSON.stringify({ ...signed, envelope: { ...signed.envelope, result: '...' } }));
  assert.equal(signed.envelope?.error_code, '0', JSON.stringify(signed));
  assert.equal(signed.envelope.action, 'sign');
  // Checked here with OpenSSL's verify as well as in the page.
  const pem = `-----BEGIN CERTIFICATE-----\n${loaded.certificate}\n-----END CERTIFICATE-----\n`;
  assert.ok(crypto.verify('sha256', Buffer.from('hello'), pem, Buffer.from(signed.envelope.result[0], 'hex')),
    'the signature verifies with node:crypto');
  assert.equal(signed.valid, true);
  assert.equal(signed.validForOtherText, false);

  // Aborted after it was sent: rejects at once; the agent's dialog stays open for the person.
  await tab.evaluate((serial) => window.page.start('sign', [['abort me'], { serialNo: serial }]), demoSerial);
  const heldDialog = waitForDialog();
  assert.ok(heldDialog, 'the PIN dialog of the aborted Sign is shown');
  const afterSending = await tab.evaluate(() => window.page.abort());
  console.log('aborted after sending:', JSON.stringify(afterSending));
  assert.equal(afterSending.kind, 'aborted');
  assert.equal(afterSending.sent, true);
  assert.ok(afterSending.msAfterAbort < 1000, `rejected ${afterSending.msAfterAbort} ms after the abort`);
  assert.deepEqual(dialogs(), [heldDialog], 'the dialog stays open');

  // Aborted before it was made: never sent.
  const early = await tab.evaluate(() => window.page.alreadyAborted());
  assert.equal(early.kind, 'aborted', JSON.stringify(early));
  assert.equal(early.sent, false);
  press(heldDialog, 'Escape');
  for (let i = 0; i < 50 && dialogs().length > 0; ++i) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(dialogs(), [], 'the aborted Sign\'s dialog is closed');
  // Aborted while waiting in the client's queue behind a call that waits for the person: never sent.
  const queued = await tab.evaluate(() => window.page.queueBehindHeld());
  console.log('aborted in the queue:', JSON.stringify(queued));
  assert.equal(queued.kind, 'aborted', JSON.stringify(queued));
  assert.equal(queued.sent, false);
  assert.ok(queued.msAfterAbort < 500, `rejected ${queued.msAfterAbort} ms after the abort`);
  const loginHeld = waitForDialog();
  assert.ok(loginHeld, 'the PIN dialog of the call in front is shown');
  press(loginHeld, 'Escape');
  const held = await tab.evaluate(() => window.held);
  assert.equal(held.envelope?.error_code, '0x1', JSON.stringify(held));
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await tab.evaluate(() => window.page.requestsOf('getCardSN')), 0, 'the aborted calls were never sent');

  // Another page's dialog holds the agent's action: this page's GetAPIVersion is still answered,
  // on its connection and by a fresh look, never untrusted.
  const other = await open();
  await other.evaluate((port) => window.page.find([port]), agent.port);
  await tab.evaluate(() => window.page.openLoginDialog());
  const loginDialog = waitForDialog();
  assert.ok(loginDialog, 'the other page\'s PIN dialog is shown');
  const connected = await other.evaluate(() => window.page.version(1500));
  const fresh = await (await open()).evaluate((port) => window.page.find([port], { probeTimeout: 1000 }), agent.port);
  console.log('while another page\'s dialog is open:', JSON.stringify({ connected, fresh }));
  assert.equal(connected.envelope?.error_code, '0', JSON.stringify(connected));
  assert.equal(fresh.agent, `https://127.0.0.1:${agent.port}/`, JSON.stringify(fresh));
  press(loginDialog, 'Escape');
  const login = await tab.evaluate(() => window.login);
  assert.equal(login.envelope?.error_code, '0x1', JSON.stringify(login));
  assert.equal(login.cancelled, true);
  const served = await other.evaluate(() => window.page.version(5000));
  assert.equal(served.envelope?.error_code, '0', JSON.stringify(served));
}

const scenarios = { 'client-keys': clientKeys, 'page-api': pageApi, 'demo-chromium': demoChromium, 'demo-firefox': demoFirefox, 'public-page': publicPage,
  'lna-wait': lnaWait, 'sign-in': signIn, 'client-errors': clientErrors, 'busy-agent': busyAgent };
await runTest(scenario, 240_000, async () => {
  if (!scenarios[scenario]) throw new Error(`unknown scenario ${scenario}`);
  fs.mkdirSync(screenshotDir, { recursive: true });
  await scenarios[scenario]();
  console.log(`${scenario}: passed`);
});
