// Bundles the page script: the ES modules under ui/src/, entered at main.js, into one classic
// script (an IIFE) that the launcher embeds and inlines into its page.
//   node ui/bundle.mjs OUTFILE    writes the bundle (the build runs this; see cmake/embed_resources.cmake)
//   node ui/bundle.mjs --version  prints esbuild's version (the build's check that it is installed)
// The page tests import bundlePageScript() to get the same bundle without a build.
import { buildSync, version } from 'esbuild';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

const options = {
  // Paths in the bundle's comments are relative to the source tree, wherever the build runs.
  absWorkingDir: path.resolve(here, '..'),
  entryPoints: ['ui/src/main.js'],
  bundle: true,
  format: 'iife',
  // WebKitGTK 6 and WebView2 both run ES2020.
  target: 'es2020',
  charset: 'ascii',
  legalComments: 'none',
  logLevel: 'warning',
  banner: { js: '// Bundled from ui/src/ by the build; edit the modules there.' },
};

export function bundlePageScript() {
  const result = buildSync({ ...options, write: false });
  return Buffer.from(result.outputFiles[0].contents);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const argument = process.argv[2];
  if (argument === '--version') {
    console.log(version);
  } else if (argument) {
    buildSync({ ...options, outfile: path.resolve(argument) });
  } else {
    console.error('usage: node ui/bundle.mjs OUTFILE | --version');
    process.exit(2);
  }
}
