// What assistive technology gets from the page: landmarks, headings, the list's live
// region and the names and states of the row buttons.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import MainPage from '../src/MainPage.svelte';
import DeviceList from '../src/DeviceList.svelte';
import * as host from '../src/lib/host.js';
import { board, deferred, record, settle } from './helpers.js';

vi.mock('../src/lib/host.js', () => import('./host-mock.js'));

const one = board();
const core = board({ uvix_type: 'UVIX Core', fpga_serial: '2C3D000002', uvix_serial: '2C3D' });
const unknown = board({ uvix_type: 'Unknown', fpga_serial: 'DEAD', uvix_serial: '' });

beforeEach(() => {
  vi.resetAllMocks();
  host.app_version.mockResolvedValue('0.1.3');
  host.os_arch.mockResolvedValue('x86_64');
  host.os_platform.mockResolvedValue('linux');
  host.os_version.mockResolvedValue('12');
});

afterEach(() => {
  vi.useRealTimers();
});

const live = (container) => container.querySelector('[aria-live]');

async function show(list, props = {}) {
  host.device_list.mockResolvedValueOnce(list);
  const view = render(DeviceList, { props: { accepted_license_file: null, ...props } });
  await settle();
  return view;
}

describe('page structure', () => {
  it('has a banner with the title as the level-1 heading, and the steps as level 2 in main', async () => {
    host.device_list.mockResolvedValue([one]);
    render(MainPage);
    await settle();
    const banner = screen.getByRole('banner');
    const title = within(banner).getByRole('heading', { level: 1 });
    expect(title.textContent).toBe('UVIX License Updater');
    expect(title.localName).toBe('b');
    within(banner).getByAltText('Velkor Logo');

    const main = screen.getByRole('main');
    const steps = within(main).getAllByRole('heading', { level: 2 });
    expect(steps.map((h) => [h.localName, h.textContent])).toStrictEqual([
      ['h3', 'Step 1: Select the license file'],
      ['h3', 'Step 2: Select the UVIX to program'],
    ]);
    // Both steps' controls lie in main; the banner holds no control.
    within(main).getByRole('button', { name: 'Choose License File' });
    within(main).getByRole('button', { name: 'Download' });
    expect(within(banner).queryAllByRole('button')).toStrictEqual([]);
    expect(screen.getAllByRole('heading')).toHaveLength(3);
  });
});

describe('live region', () => {
  it('is polite and read whole, and shows nothing on screen', async () => {
    const { container } = await show([one]);
    const region = live(container);
    expect(region.getAttribute('aria-live')).toBe('polite');
    expect(region.getAttribute('aria-atomic')).toBe('true');
    // Not a second status role: the spinner is the page's one status element.
    expect(region.getAttribute('role')).toBeNull();
    expect(region.className).toContain('announcer');
  });

  it.each([
    ['no board', [], 'No UVIX detected'],
    ['only Unknown boards', [unknown], 'No UVIX detected'],
    ['one board beside an Unknown one', [unknown, one], '1 UVIX detected'],
    ['two boards and an Unknown one', [one, unknown, core], '2 UVIXs detected'],
  ])('announces %s', async (_, list, text) => {
    const { container } = await show(list);
    expect(live(container).textContent).toBe(text);
  });

  it('announces the loading and keeps one region across the views', async () => {
    const { container } = await show([]);
    const region = live(container);
    const answer = deferred();
    host.device_list.mockReturnValueOnce(answer.promise);
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh device list' }));
    expect(live(container)).toBe(region);
    expect(region.textContent).toBe('Loading...');
    answer.resolve([one, core]);
    await settle();
    expect(live(container)).toBe(region);
    expect(region.textContent).toBe('2 UVIXs detected');
  });

  it('announces Programming, then the refresh one second after the answer', async () => {
    vi.useFakeTimers();
    host.device_list.mockResolvedValueOnce([one, core]);
    const { container } = render(DeviceList, { props: { accepted_license_file: record } });
    await vi.advanceTimersByTimeAsync(0);
    const upload = deferred();
    host.upload_license.mockReturnValueOnce(upload.promise);
    await fireEvent.click(screen.getAllByRole('button', { name: 'Program' })[1]);
    expect(live(container).textContent).toBe('Programming UVIX 2C3D...');

    const refreshed = deferred();
    host.device_list.mockReturnValueOnce(refreshed.promise);
    upload.resolve('');
    await vi.advanceTimersByTimeAsync(999);
    expect(live(container).textContent).toBe('Programming UVIX 2C3D...');
    await vi.advanceTimersByTimeAsync(1);
    expect(live(container).textContent).toBe('Loading...');
    refreshed.resolve([one, core]);
    await vi.advanceTimersByTimeAsync(0);
    expect(live(container).textContent).toBe('2 UVIXs detected');
  });

  it('announces every action that runs side by side, and the list again when they end', async () => {
    const { container } = await show([one, core], { accepted_license_file: record });
    const reading = deferred();
    const uploading = deferred();
    host.read_license.mockReturnValueOnce(reading.promise);
    host.upload_license.mockReturnValueOnce(uploading.promise);
    await fireEvent.click(screen.getAllByRole('button', { name: 'Download' })[0]);
    expect(live(container).textContent).toBe('Downloading the license of UVIX 1A2B...');
    await fireEvent.click(screen.getAllByRole('button', { name: 'Program' })[1]);
    expect(live(container).textContent).toBe('Downloading the license of UVIX 1A2B... Programming UVIX 2C3D...');
    reading.resolve('');
    await settle();
    expect(live(container).textContent).toBe('Programming UVIX 2C3D...');
  });
});

describe('row buttons', () => {
  it('are described by their own row, so that rows tell apart buttons of one name', async () => {
    const { container } = await show([one, unknown, core]);
    const described = (b) =>
      b
        .getAttribute('aria-describedby')
        .split(' ')
        .map((id) => container.querySelector(`#${id}`).textContent)
        .join(' ');
    for (const name of ['Program', 'Download']) {
      expect(screen.getAllByRole('button', { name }).map(described)).toStrictEqual(['UVIX One 1A2B', 'UVIX Core 2C3D']);
    }
    const ids = [...container.querySelectorAll('[id]')].map((e) => e.id);
    expect(new Set(ids).size).toBe(ids.length);
  });

  it.each([
    ['Program', 'upload_license', 'Programming...'],
    ['Download', 'read_license', 'Downloading...'],
  ])('%s is busy only while its own action runs', async (name, command, caption) => {
    await show([one, core], { accepted_license_file: record });
    const answer = deferred();
    host[command].mockReturnValueOnce(answer.promise);
    const busy = () => screen.getAllByRole('button', { name: new RegExp(`^${name.slice(0, 4)}`) });
    expect(busy().map((b) => b.getAttribute('aria-busy'))).toStrictEqual(['false', 'false']);
    await fireEvent.click(busy()[0]);
    expect(busy().map((b) => [b.textContent.trim(), b.getAttribute('aria-busy')])).toStrictEqual([
      [caption, 'true'],
      [name, 'false'],
    ]);
    answer.resolve('');
    await settle();
    if (name === 'Download') {
      expect(busy().map((b) => b.getAttribute('aria-busy'))).toStrictEqual(['false', 'false']);
    }
  });
});
