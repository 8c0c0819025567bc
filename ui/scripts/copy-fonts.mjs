// The splash page loads its face from /fonts/ without the build's hashed names; these copies
// keep the same bytes as the faces the stylesheets use, so the asset table stores each once.
import { copyFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const from = join(root, 'node_modules/@fontsource/poppins/files');
const to = join(root, 'static/fonts');
mkdirSync(to, { recursive: true });
for (const weight of [400, 500, 600, 700]) {
  const name = `poppins-latin-${weight}-normal.woff2`;
  copyFileSync(join(from, name), join(to, name));
}
