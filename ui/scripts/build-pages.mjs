// The build's step for the pages: Vite builds the four entry documents into
// OUT_DIR, then the page table source is written from them.
//
//   node scripts/build-pages.mjs OUT_DIR PAGE_TABLE.cpp
import { existsSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..');
const [outDir, table] = process.argv.slice(2);
if (!outDir || !table) {
  console.error('usage: build-pages.mjs OUT_DIR PAGE_TABLE.cpp');
  process.exit(2);
}
if (!existsSync(join(ui, 'node_modules', 'vite'))) {
  console.error(`build-pages: ${join(ui, 'node_modules')} is not installed: run scripts/setup`);
  process.exit(1);
}

const { build } = await import('vite');
await build({ root: ui, configFile: join(ui, 'vite.config.ts'), logLevel: 'warn', build: { outDir, emptyOutDir: true } });

const written = spawnSync(process.execPath, [join(ui, 'scripts', 'page-table.mjs'), outDir, table], { stdio: 'inherit' });
process.exit(written.status ?? 1);
