import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';

// The document's body holds nothing but the start-up script, which Vite would place in
// the head.
function script_in_body() {
  return {
    name: 'script-in-body',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const script = /\s*<script type="module"[^>]*><\/script>/;
        const tag = html.match(script);
        if (!tag) throw new Error('index.html: no module script to move');
        return html.replace(script, '').replace('</body>', `  ${tag[0].trim()}\n  </body>`);
      },
    },
  };
}

export default defineConfig({
  plugins: [svelte(), svelteTesting(), script_in_body()],
  css: {
    preprocessorOptions: {
      // Bootstrap 5.2's own SCSS trips deprecation notices that are not ours to fix.
      scss: { quietDeps: true },
    },
  },
  build: {
    // The engines of early 2023 that Vite 7 and later build for by default (the WebKitGTK
    // of every release the packages install on is newer); Vite 6, the last that runs on
    // Node.js 18, would build for those of 2020, a larger bundle.
    target: ['chrome111', 'edge111', 'firefox114', 'safari16.4', 'ios16.4'],
    // One bundle, no preload helper; every asset is a file of the page's own origin.
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.js'],
    setupFiles: ['test/setup.js'],
    css: { include: [/bootstrap\.scss/] },
    // The tests wait on the page's own steps, never on the clock: a busy machine may run
    // one (or the set-up before it) for seconds, which vitest's defaults of 5 s (10 s for
    // a hook) would call a failure.
    testTimeout: 120000,
    hookTimeout: 120000,
  },
});
