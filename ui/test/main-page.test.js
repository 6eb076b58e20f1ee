import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import MainPage from '../src/MainPage.svelte';
import * as host from '../src/lib/host.js';
import { board, deferred, settle } from './helpers.js';

vi.mock('../src/lib/host.js', () => import('./host-mock.js'));

beforeEach(() => {
  vi.resetAllMocks();
  host.device_list.mockResolvedValue([board()]);
});

const answers = { app_version: '0.1.3', os_arch: 'x86_64', os_platform: 'linux', os_version: '12.0.0' };
const version = (container) => container.querySelector('.version').textContent;
const info_lines = (container) => [...container.querySelectorAll('.system_info > div')].map((line) => line.textContent);

describe('header', () => {
  it('shows the title, the logo and both steps', () => {
    const { container } = render(MainPage);
    expect(container.querySelector('.main b').textContent).toBe('UVIX License Updater');
    const logo = screen.getByAltText('Velkor Logo');
    expect(logo.getAttribute('src')).toBe('/Velkor-logo.png');
    expect([...container.querySelectorAll('h3')].map((h) => h.textContent)).toStrictEqual([
      'Step 1: Select the license file',
      'Step 2: Select the UVIX to program',
    ]);
  });

  it('asks one query after the other and shows the three lines together', async () => {
    const pending = Object.fromEntries(Object.keys(answers).map((name) => [name, deferred()]));
    for (const name of Object.keys(answers)) host[name].mockReturnValueOnce(pending[name].promise);
    const { container } = render(MainPage);
    await settle();

    for (const [name, next] of [
      ['app_version', 'os_arch'],
      ['os_arch', 'os_platform'],
      ['os_platform', 'os_version'],
    ]) {
      expect(host[next]).not.toHaveBeenCalled();
      pending[name].resolve(answers[name]);
      await settle();
      expect(host[next]).toHaveBeenCalledTimes(1);
      expect(info_lines(container)).toStrictEqual([]);
    }
    expect(version(container)).toBe('0.1.3');

    pending.os_version.resolve('12.0.0');
    await settle();
    expect(info_lines(container)).toStrictEqual(['Arch: x86_64', 'Platform: linux', 'Version: 12.0.0']);
  });

  it.each([
    ['the version query', 'app_version', '', []],
    ['a system query', 'os_platform', '0.1.3', []],
  ])('a failing %s ends the sequence quietly', async (_, failing, shown_version, lines) => {
    for (const [name, answer] of Object.entries(answers)) {
      host[name].mockImplementation(() =>
        name === failing ? Promise.reject(new Error('no')) : Promise.resolve(answer),
      );
    }
    const { container } = render(MainPage);
    await settle();
    expect(version(container)).toBe(shown_version);
    expect(info_lines(container)).toStrictEqual(lines);
    expect(host.os_version).not.toHaveBeenCalled();
    expect(host.message).not.toHaveBeenCalled();
  });
});

describe('stylesheet', () => {
  it('links the bundled Bootstrap from the page origin while mounted', () => {
    const links = () => [...document.head.querySelectorAll('link[rel="stylesheet"]')];
    const before = links().length;
    const { unmount } = render(MainPage);
    const [link] = links().slice(before);
    expect(link.getAttribute('href')).toMatch(/^\/.*bootstrap.*\.s?css/);
    unmount();
    expect(links()).toHaveLength(before);
  });
});

describe('shared state', () => {
  function drop(container, name, text) {
    const zone = container.querySelector('[role="button"].dropzone');
    const dropped = new File([text], name);
    fireEvent.drop(zone, {
      dataTransfer: { types: ['Files'], items: [{ kind: 'file', getAsFile: () => dropped }] },
    });
  }

  async function choose(container, name, text) {
    drop(container, name, text);
    await settle();
  }

  async function choose_now(container) {
    drop(container, 'a.hex', 'a5');
    await vi.advanceTimersByTimeAsync(0);
  }

  afterEach(() => {
    vi.useRealTimers();
  });

  it('an accepted file enables Program at once and Clear disables it again', async () => {
    const { container } = render(MainPage);
    await settle();
    const program = () => screen.getByRole('button', { name: 'Program' });
    expect(program().disabled).toBe(true);
    await choose(container, 'a.hex', 'a5');
    expect(program().disabled).toBe(false);
    await fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(program().disabled).toBe(true);
  });

  it('sends the chosen text, and Clear is locked while the Program runs', async () => {
    const { container } = render(MainPage);
    await settle();
    await choose(container, 'a.hex', 'c0de');
    const upload = deferred();
    host.upload_license.mockReturnValueOnce(upload.promise);
    await fireEvent.click(screen.getByRole('button', { name: 'Program' }));
    // The file's name goes along, for the history.
    expect(host.upload_license).toHaveBeenCalledWith('c0de', board().fpga_serial, { license_name: 'a.hex' });
    expect(screen.getByRole('button', { name: 'Clear' }).disabled).toBe(true);
    // The drop zone itself stays usable.
    await choose(container, 'b.hex', 'beef');
    expect(container.querySelector('.dropzone p').textContent).toBe('Selected license file: b.hex');
  });

  it('Clear is unlocked once the refresh after a Program has started', async () => {
    vi.useFakeTimers();
    const { container } = render(MainPage);
    await vi.advanceTimersByTimeAsync(0);
    await choose_now(container);
    host.upload_license.mockResolvedValueOnce('');
    host.device_list.mockReturnValueOnce(deferred().promise);
    await fireEvent.click(screen.getByRole('button', { name: 'Program' }));
    await vi.advanceTimersByTimeAsync(999);
    expect(screen.getByRole('button', { name: 'Clear' }).disabled).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(screen.getByRole('status')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Clear' }).disabled).toBe(false);
  });

  it('Clear is locked while a Download runs', async () => {
    const { container } = render(MainPage);
    await settle();
    await choose(container, 'a.hex', 'a5');
    const read = deferred();
    host.read_license.mockReturnValueOnce(read.promise);
    await fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    expect(screen.getByRole('button', { name: 'Clear' }).disabled).toBe(true);
    read.resolve('');
    await settle();
    expect(screen.getByRole('button', { name: 'Clear' }).disabled).toBe(false);
  });
});
