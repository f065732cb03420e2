// The client as a package: its declarations are the ones tsc makes from its JSDoc today, its
// version is the package's, `npm pack` in web/ makes a package, and a typed page compiles against
// that package with --strict (and its lines marked @ts-expect-error are refused).
//
//   node types.mjs SOURCE_DIR
//
// TypeScript comes from tests/browser/node_modules (scripts/install-deps.sh installs it).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { runTest, tempDir } from './support.mjs';

const [sourceDir] = process.argv.slice(2);
if (!sourceDir) {
  console.error('usage: node types.mjs SOURCE_DIR');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const tsc = path.join(here, 'node_modules', 'typescript', 'bin', 'tsc');
const webDir = path.join(sourceDir, 'web');

function run(command, args, cwd) {
  const result = spawnSync(command, args, { cwd, encoding: 'utf8' });
  return { status: result.status, output: `${result.stdout ?? ''}${result.stderr ?? ''}` };
}

await runTest('types', 120_000, async () => {
  assert.ok(fs.existsSync(tsc), 'TypeScript is not installed in tests/browser: run scripts/install-deps.sh');

  // 1. The committed declarations are what tsc makes from the JSDoc (and the JSDoc passes --strict).
  const generated = tempDir('kx-types-generated-');
  const emit = run(process.execPath, [tsc, '-p', webDir, '--outDir', generated], webDir);
  assert.equal(emit.status, 0, `tsc -p web failed:\n${emit.output}`);
  for (const name of ['kesto-client.d.ts', 'der.d.ts']) {
    const fresh = fs.readFileSync(path.join(generated, name), 'utf8');
    const committed = fs.readFileSync(path.join(webDir, name), 'utf8');
    assert.ok(fresh === committed,
      `web/${name} is not what tsc makes from the JSDoc: run "node tests/browser/node_modules/typescript/bin/tsc -p web"`);
  }
  console.log('ok    the declarations are up to date');

  // 2. One version: the module's VERSION is the package's.
  const manifest = JSON.parse(fs.readFileSync(path.join(webDir, 'package.json'), 'utf8'));
  const source = fs.readFileSync(path.join(webDir, 'kesto-client.js'), 'utf8');
  assert.equal(source.match(/export const VERSION = '([^']+)';/)?.[1], manifest.version);
  assert.match(fs.readFileSync(path.join(webDir, 'CHANGELOG.md'), 'utf8'), new RegExp(`^## ${manifest.version}$`, 'm'),
    'the CHANGELOG has an entry for the package version');
  console.log(`ok    version ${manifest.version} in the module, package.json and CHANGELOG.md`);

  // 3. npm pack, unpacked where a page project's node_modules would have it.
  const project = tempDir('kx-types-page-');
  const packed = run('npm', ['pack', '--silent', '--pack-destination', project], webDir);
  assert.equal(packed.status, 0, packed.output);
  const tarball = path.join(project, packed.output.trim().split('\n').pop());
  const installed = path.join(project, 'node_modules', manifest.name);
  fs.mkdirSync(installed, { recursive: true });
  const unpacked = run('tar', ['-xzf', tarball, '-C', installed, '--strip-components=1'], project);
  assert.equal(unpacked.status, 0, unpacked.output);
  for (const file of ['kesto-client.js', 'kesto-client.d.ts', 'der.js', 'der.d.ts', 'package.json', 'CHANGELOG.md',
    'README.md', 'LICENSE']) {
    assert.ok(fs.existsSync(path.join(installed, file)), `the package holds ${file}`);
  }
  // One that can be published: a licence, and a README for page authors with the first example.
  assert.equal(manifest.private, undefined, 'package.json says "private"');
  assert.equal(manifest.license, 'Apache-2.0');
  assert.equal(fs.readFileSync(path.join(installed, 'LICENSE'), 'utf8'),
    fs.readFileSync(path.join(webDir, '..', 'LICENSE'), 'utf8'));
  const packageReadme = fs.readFileSync(path.join(installed, 'README.md'), 'utf8');
  for (const part of ['new KestoClient(', '### Options', '### When a call rejects', '### Error codes in the envelope']) {
    assert.ok(packageReadme.includes(part), `the package's README has ${part}`);
  }
  assert.doesNotMatch(packageReadme, /^## Options$/m, "the package's README ends with the client's section");
  console.log(`ok    npm pack: ${path.basename(tarball)}`);

  // 4. The typed page compiles against the package, as a bundler and as Node's ESM resolve it.
  fs.copyFileSync(path.join(here, 'typed-page', 'page.ts'), path.join(project, 'page.ts'));
  fs.writeFileSync(path.join(project, 'package.json'), '{"name":"typed-page","private":true,"type":"module"}\n');
  for (const [module, resolution] of [['es2022', 'bundler'], ['node16', 'node16']]) {
    const compiled = run(process.execPath, [tsc, '--noEmit', '--strict', '--target', 'es2022', '--module', module,
      '--moduleResolution', resolution, '--lib', 'es2022,dom', 'page.ts'], project);
    assert.equal(compiled.status, 0, `the typed page does not compile (moduleResolution ${resolution}):\n${compiled.output}`);
    console.log(`ok    the typed page compiles with --strict (moduleResolution ${resolution})`);
  }

  // 5. Every example of the README's client section compiles against the package as a strict
  // TypeScript app's code would: each block the body of an async function (its imports are the
  // prelude's), with the names the examples take as given declared once.
  const readme = fs.readFileSync(path.join(webDir, '..', 'README.md'), 'utf8');
  const sectionStart = readme.indexOf('## The JavaScript client (for page authors)');
  assert.ok(sectionStart >= 0, 'the README has its client section');
  const sectionEnd = readme.indexOf('\n## ', sectionStart + 10);
  const section = readme.slice(sectionStart, sectionEnd < 0 ? undefined : sectionEnd);
  const blocks = [...section.matchAll(/^( *)```js\n([\s\S]*?)^\1```/gm)].map((m) => m[2]);
  assert.ok(blocks.length >= 5, `only ${blocks.length} examples found`);
  const imported = new Set();
  const bodies = blocks.map((block, i) => {
    const lines = block.split('\n').filter((line) => {
      const named = line.match(/^\s*import \{([^}]*)\} from '\.\/kesto-client\.js';/);
      if (named) named[1].split(',').forEach((name) => imported.add(name.trim()));
      return !named;
    });
    return `// README example ${i + 1}\nexport async function example${i + 1}(): Promise<unknown> {\n${lines.join('\n')}\n  return undefined;\n}\n`;
  });
  for (const name of ['KestoClient', 'KestoError', 'ErrorCode', 'isOk', 'verifySignature', 'importCertificateKey',
    'certificatePublicKey']) imported.add(name);
  const prelude = `import { ${[...imported].sort().join(', ')} } from 'kesto-client';\n` +
    'declare const kesto: KestoClient;\ndeclare const client: KestoClient;\n' +
    'declare function tellUser(what: unknown): void;\ndeclare const texts: string[];\n' +
    'declare const serialNo: string;\ndeclare const certificate: string;\n' +
    'declare const cancelButton: { onclick: (() => void) | null };\n' +
    // Names every example may leave unused.
    'export type Used = [typeof KestoError, typeof ErrorCode, typeof isOk, typeof verifySignature];\n';
  fs.writeFileSync(path.join(project, 'readme-examples.ts'), prelude + bodies.join('\n'));
  const strictest = ['--noEmit', '--strict', '--exactOptionalPropertyTypes', '--noUncheckedIndexedAccess',
    '--target', 'es2022', '--module', 'es2022', '--moduleResolution', 'bundler', '--lib', 'es2022,dom'];
  const examples = run(process.execPath, [tsc, ...strictest, 'readme-examples.ts'], project);
  assert.equal(examples.status, 0, `a README example does not compile:\n${examples.output}`);
  console.log(`ok    the README's ${blocks.length} client examples compile with --strict ` +
    '--exactOptionalPropertyTypes --noUncheckedIndexedAccess');
});
