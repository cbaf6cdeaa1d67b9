// Writes the page table the application embeds: every file of the built
// pages as one brotli stream, keyed by its path with a leading "/", and the
// content-security hash of each script.
//
//   node scripts/page-table.mjs DIST_DIR OUTPUT.cpp
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const [dist, output] = process.argv.slice(2);
if (!dist || !output) {
  console.error('usage: page-table.mjs DIST_DIR OUTPUT.cpp');
  process.exit(2);
}

function files(dir) {
  return readdirSync(dir, { withFileTypes: true })
    .flatMap((entry) => (entry.isDirectory() ? files(join(dir, entry.name)) : [join(dir, entry.name)]))
    .sort();
}

const assets = files(dist).map((file) => {
  const bytes = readFileSync(file);
  return {
    path: '/' + relative(dist, file).split(sep).join('/'),
    bytes,
    brotli: brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }),
  };
});
for (const required of ['/index.html', '/desktop.html', '/popup.html', '/installer.html']) {
  if (!assets.some((asset) => asset.path === required)) {
    console.error(`page-table: ${required} is missing from ${dist}`);
    process.exit(1);
  }
}

const cString = (text) => JSON.stringify(text);
const byteRows = (buffer) => {
  const rows = [];
  for (let i = 0; i < buffer.length; i += 24) rows.push('    ' + [...buffer.subarray(i, i + 24)].join(',') + ',');
  return rows.join('\n');
};

const lines = [
  '// Generated from the built pages by ui/scripts/page-table.mjs.',
  '#include "taviscor/ui/pages.hpp"',
  '',
  'namespace taviscor::ui {',
  'namespace {',
  '',
];
assets.forEach((asset, i) => {
  lines.push(`// ${asset.path}`, `constexpr unsigned char kAsset${i}[] = {`, byteRows(asset.brotli), '};', '');
});
lines.push('constexpr platform::webview::EmbeddedAsset kAssets[] = {');
assets.forEach((asset, i) => lines.push(`    {${cString(asset.path)}, ${asset.bytes.length}, kAsset${i}},`));
lines.push('};', '', 'constexpr std::string_view kScriptHashes[] = {');
for (const asset of assets.filter((a) => a.path.endsWith('.js'))) {
  lines.push(`    ${cString(`'sha256-${createHash('sha256').update(asset.bytes).digest('base64')}'`)},`);
}
lines.push(
  '};',
  '',
  '}  // namespace',
  '',
  'const platform::webview::EmbeddedPages& embedded_pages() {',
  '  static constexpr platform::webview::EmbeddedPages kPages{kAssets, kScriptHashes};',
  '  return kPages;',
  '}',
  '',
  '}  // namespace taviscor::ui',
  '',
);
writeFileSync(output, lines.join('\n'));
