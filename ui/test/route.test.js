import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../src/lib/host.js', () => ({
  app_version: () => new Promise(() => {}),
  device_list: () => new Promise(() => {}),
  message: () => {},
  on: () => () => {},
}));

afterEach(() => {
  document.body.innerHTML = '';
  history.replaceState(null, '', '/');
  vi.resetModules();
});

describe('route', () => {
  it('shows the page at "/"', async () => {
    await import('../src/main.js');
    expect(document.body.querySelector('.main')).not.toBeNull();
  });

  it.each(['/about', '/index.html', '/Velkor-logo'])('shows the error view at %s', async (path) => {
    history.replaceState(null, '', path);
    await import('../src/main.js');
    expect(document.body.querySelector('.main')).toBeNull();
    expect(document.body.querySelector('h1').textContent).toBe('404');
    expect(document.body.querySelector('p').textContent).toBe('Not Found');
  });
});
