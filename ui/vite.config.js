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
    // One bundle, no preload helper; every asset is a file of the page's own origin.
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    // Sass takes most of the build; that is known and not worth a notice on every build.
    rolldownOptions: { checks: { bundlerTimings: false } },
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.js'],
    css: { include: [/bootstrap\.scss/] },
  },
});
