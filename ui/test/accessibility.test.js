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

  it('says each new text in an element of its own', async () => {
    const { container } = await show([]);
    const first = live(container).firstElementChild;
    host.device_list.mockResolvedValueOnce([one]);
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh device list' }));
    await settle();
    expect(live(container).children).toHaveLength(1);
    expect(live(container).firstElementChild).not.toBe(first);
    expect(first.isConnected).toBe(false);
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

describe('the board grid as a table', () => {
  const zero = board({ uvix_type: 'UVIX Core', fpga_serial: '2C3D000002', uvix_serial: '2C3D', rhd: 0, max_rhd: 0 });

  it('has column headers, a row per board and count cells read as one', async () => {
    await show([one, unknown, zero]);
    const table = screen.getByRole('table', { name: 'UVIX boards' });
    const [header, ...boards] = within(table).getAllByRole('row');
    expect(
      within(header)
        .getAllByRole('columnheader')
        .map((h) => h.getAttribute('aria-label')),
    ).toStrictEqual([
      'Type',
      'UVIX Serial',
      'ZR - Headstage, Available of Supported',
      'ZSR (Stim-Rec) - Headstage, Available of Supported',
    ]);
    // The "/" between Available and Supported, and in every count cell, is only seen.
    for (const slash of within(table).getAllByText('/')) expect(slash.getAttribute('aria-hidden')).toBe('true');
    const cells = boards.map((row) =>
      within(row)
        .getAllByRole('cell')
        .map((cell) => cell.getAttribute('aria-label') ?? cell.textContent.trim()),
    );
    expect(cells).toStrictEqual([
      ['UVIX One', '1A2B', '64 of 128 available', 'none of 32 available', 'Program', 'Download'],
      ['UVIX Core', '2C3D', 'none available', 'none of 32 available', 'Program', 'Download'],
    ]);
  });

  it('lists a board whose serial comes twice in a row of each', async () => {
    await show([one, { ...one, uvix_serial: '9999' }]);
    expect(screen.getAllByRole('row')).toHaveLength(3);
  });
});

describe('keyboard focus', () => {
  const focused = () => {
    const e = document.activeElement;
    const row = e.closest('[role="row"]');
    return row ? `${e.textContent.trim()} ${row.children[1].textContent}` : e.textContent.trim() || e.localName;
  };

  it('comes back to Refresh after a Refresh, and to the board’s button after a Program', async () => {
    vi.useFakeTimers();
    host.device_list.mockResolvedValueOnce([one, core]);
    render(DeviceList, { props: { accepted_license_file: record } });
    await vi.advanceTimersByTimeAsync(0);

    screen.getByRole('button', { name: 'Refresh device list' }).focus();
    const listed = deferred();
    host.device_list.mockReturnValueOnce(listed.promise);
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh device list' }));
    // The loading view took the button away.
    expect(document.activeElement).toBe(document.body);
    listed.resolve([one, core]);
    await vi.advanceTimersByTimeAsync(0);
    expect(focused()).toBe('Refresh device list');

    const program = screen.getAllByRole('button', { name: 'Program' })[1];
    program.focus();
    host.upload_license.mockResolvedValueOnce('');
    host.device_list.mockResolvedValueOnce([core, one]);
    await fireEvent.click(program);
    await vi.advanceTimersByTimeAsync(1000);
    await vi.advanceTimersByTimeAsync(0);
    expect(focused()).toBe('Program 2C3D');
  });

  it.each([
    ['stays with the board’s button while the board is listed', [core, one], 'Download 2C3D'],
    ['goes to Refresh when the board has gone', [one], 'Refresh device list'],
    ['goes to Refresh in the no-device view', [], 'Refresh device list'],
  ])('after a refresh %s', async (_, after, expected) => {
    const { component } = await show([one, core]);
    screen.getAllByRole('button', { name: 'Download' })[1].focus();
    host.device_list.mockResolvedValueOnce(after);
    await component.refresh();
    expect(focused()).toBe(expected);
  });

  it('comes back to the Download button when its Download ends', async () => {
    await show([one, core]);
    const download = screen.getAllByRole('button', { name: 'Download' })[0];
    download.focus();
    host.read_license.mockResolvedValueOnce('');
    await fireEvent.click(download);
    await settle();
    expect(focused()).toBe('Download 1A2B');
  });

  it('is left where the user put it meanwhile', async () => {
    const { container } = await show([one]);
    const outside = document.createElement('button');
    container.append(outside);
    screen.getByRole('button', { name: 'Refresh device list' }).focus();
    const answer = deferred();
    host.device_list.mockReturnValueOnce(answer.promise);
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh device list' }));
    outside.focus();
    answer.resolve([one]);
    await settle();
    expect(document.activeElement).toBe(outside);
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
