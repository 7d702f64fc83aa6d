// Writes the asset table of the desktop program from a web build: every file brotli-compressed
// (quality 11), as a C++ source with one byte array per file.
//   node embed.js <dist dir> <output .cpp>
import { readdirSync, readFileSync, writeFileSync, statSync, renameSync } from 'node:fs';
import { join, relative, extname } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const [dist, out] = process.argv.slice(2);
if (!dist || !out) {
  console.error('usage: node embed.js <dist dir> <output .cpp>');
  process.exit(2);
}

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? walk(p) : [p];
  });
}

const files = walk(dist).sort();
const entries = [];
let body = '';
files.forEach((file, i) => {
  const mime = MIME[extname(file)];
  if (!mime) {
    console.error(`embed: the web build holds a file of an unexpected kind: ${relative(dist, file)}`);
    process.exit(1);
  }
  const raw = readFileSync(file);
  const packed = brotliCompressSync(raw, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: raw.length },
  });
  const bytes = [];
  for (let j = 0; j < packed.length; j += 1) bytes.push(`${packed[j]}`);
  const lines = [];
  for (let j = 0; j < bytes.length; j += 24) lines.push(`  ${bytes.slice(j, j + 24).join(',')},`);
  body += `alignas(8) constexpr unsigned char asset_${i}[] = {\n${lines.join('\n')}\n};\n`;
  entries.push(`  Asset{"/${relative(dist, file).split('\\').join('/')}", "${mime}", {asset_${i}, ${packed.length}}, ${raw.length}},`);
});

const text = `// Generated from the web build by ui/scripts/embed.js; do not edit.
#include "quillmar_desktop/context/assets.hpp"

namespace quillmar_desktop::context {
namespace {
${body}
constexpr Asset table[] = {
${entries.join('\n')}
};
}  // namespace

std::span<const Asset> assets() noexcept { return table; }

}  // namespace quillmar_desktop::context
`;
writeFileSync(`${out}.tmp`, text);
renameSync(`${out}.tmp`, out);
