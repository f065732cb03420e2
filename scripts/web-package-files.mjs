// Writes the files the client's package carries beside the module, from the repository's own:
// web/README.md, the page authors' part of the README ("The JavaScript client (for page
// authors)", up to the next section of that level), and web/LICENSE, the project's licence.
// Run by `npm pack` and `npm publish` in web/ (the "prepack" script of web/package.json).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const web = path.join(root, 'web');
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
const heading = '## The JavaScript client (for page authors)';
const start = readme.indexOf(heading);
if (start < 0) throw new Error(`README.md has no section "${heading}"`);
const rest = readme.slice(start + heading.length);
const end = rest.search(/^## /m);
const section = end < 0 ? rest : rest.slice(0, end);
const manifest = JSON.parse(fs.readFileSync(path.join(web, 'package.json'), 'utf8'));
fs.writeFileSync(
  path.join(web, 'README.md'),
  `# ${manifest.name}\n\n${manifest.description}\n\nThe agent itself, its settings and its package: ` +
    'see the KestoXHRService repository. Licensed under the Apache License, Version 2.0 (LICENSE).\n' +
    section.trimEnd() +
    '\n',
);
fs.copyFileSync(path.join(root, 'LICENSE'), path.join(web, 'LICENSE'));
