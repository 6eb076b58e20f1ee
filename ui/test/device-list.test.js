import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import DeviceList from '../src/DeviceList.svelte';
import * as host from '../src/lib/host.js';
import { board, deferred, record, settle } from './helpers.js';

vi.mock('../src/lib/host.js', () => import('./host-mock.js'));

const one = board();
const core = board({
  uvix_type: 'UVIX Core',
  fpga_serial: '2C3D000002',
  uvix_serial: '2C3D',
  rhd: 0,
  rhs: 16,
  max_rhd: 0,
  max_rhs: 64,
});
const unknown = board({ uvix_type: 'Unknown', fpga_serial: 'DEAD', uvix_serial: '' });

beforeEach(() => {
  vi.resetAllMocks();
});

async function show(list, props = {}) {
  host.device_list.mockResolvedValueOnce(list);
  const view = render(DeviceList, { props: { accepted_license_file: null, ...props } });
  await settle();
  return view;
}

const rows = (container) => [...container.querySelectorAll('.device_list > div')].slice(1);
const cells = (row) => [...row.children];
const button = (name) => screen.getByRole('button', { name });
const buttons = (name) => screen.getAllByRole('button', { name });
const messages = () => host.message.mock.calls.map(([text]) => text);

describe('view choice', () => {
  it('shows the loading view while the list is asked for', async () => {
    host.device_list.mockReturnValueOnce(deferred().promise);
    const { container } = render(DeviceList);
    await settle();
    const spinner = screen.getByRole('status');
    expect(spinner.classList.contains('spinner-border')).toBe(true);
    expect(within(spinner).getByText('Loading...').className).toBe('visually-hidden');
    expect(container.querySelector('p').textContent).toBe('Loading...');
    expect(container.querySelector('button')).toBeNull();
  });

  it.each([
    ['no board', [], 0],
    ['only Unknown boards', [unknown, { ...unknown, fpga_serial: 'BEEF' }], 0],
    ['one known board beside an Unknown one', [unknown, one], 1],
    ['two known boards', [one, core], 2],
    ['two known boards and an Unknown one', [one, unknown, core], 2],
  ])('%s', async (_, list, known) => {
    const { container } = await show(list);
    const nodevice = container.querySelector('.nodevice');
    if (known === 0) {
      expect(nodevice.textContent).toContain('No UVIX detected, please connect the UVIX to the computer and');
      expect(button('Refresh device list').disabled).toBe(false);
      expect(container.querySelector('.device_list')).toBeNull();
      return;
    }
    expect(nodevice).toBeNull();
    expect(rows(container).map((row) => cells(row)[0].textContent)).toStrictEqual(
      list.filter((info) => info.uvix_type !== 'Unknown').map((info) => info.uvix_type),
    );
    expect(container.textContent).not.toContain('Unknown');
    const warning = container.querySelector('.warning');
    if (known === 1) {
      expect(warning).toBeNull();
    } else {
      expect(warning.innerHTML.split('<br>').map((line) => line.trim())).toStrictEqual([
        'Multiple UVIXs detected. Please carefully select the UVIX that matches the license file.',
        '',
        'But we still recommended only connect the UVIX that you want to program the license to.',
      ]);
      // The warning stands above the grid.
      expect(warning.compareDocumentPosition(container.querySelector('.device_list'))).toBe(
        Node.DOCUMENT_POSITION_FOLLOWING,
      );
    }
  });

  it('lays out the header and one row per board, leaving counts of 0 empty', async () => {
    const { container } = await show([one, core]);
    const [header] = container.querySelectorAll('.device_list > div');
    expect(cells(header).map((cell) => cell.tagName)).toStrictEqual(['B', 'B', 'DIV', 'DIV']);
    expect(
      cells(header)
        .slice(0, 2)
        .map((cell) => cell.textContent),
    ).toStrictEqual(['Type', 'UVIX Serial']);
    for (const [cell, title] of [
      [cells(header)[2], 'ZR - Headstage'],
      [cells(header)[3], 'ZSR (Stim-Rec) - Headstage'],
    ]) {
      expect(cell.className).toContain('hs_channel_header');
      expect(cells(cell).map((part) => part.textContent)).toStrictEqual([title, 'Available', '/', 'Supported']);
    }

    const texts = rows(container).map((row) =>
      cells(row).map((cell) =>
        cell.classList.contains('hs_channel') ? cells(cell).map((part) => part.textContent) : cell.textContent.trim(),
      ),
    );
    expect(texts).toStrictEqual([
      ['UVIX One', '1A2B', ['64', '/', '128'], ['', '/', '32'], 'Program', 'Download'],
      ['UVIX Core', '2C3D', ['', '/', ''], ['16', '/', '64'], 'Program', 'Download'],
    ]);
    expect(container.textContent).not.toContain('1A2B000001');
  });
});

describe('refresh', () => {
  it('asks again from the no-device view', async () => {
    const { container } = await show([]);
    host.device_list.mockResolvedValueOnce([one]);
    await fireEvent.click(button('Refresh device list'));
    await settle();
    expect(host.device_list).toHaveBeenCalledTimes(2);
    expect(rows(container)).toHaveLength(1);
  });

  it.each([
    ['is rejected', () => Promise.reject(new Error('bridge down'))],
    ['is not a list', () => Promise.resolve({ uvix_type: 'UVIX One' })],
    ['is null', () => Promise.resolve(null)],
  ])('keeps the previous list when the answer %s', async (_, answer) => {
    const console_error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { container } = await show([one, core]);
    host.device_list.mockImplementationOnce(answer);
    await fireEvent.click(button('Refresh device list'));
    await settle();
    expect(rows(container).map((row) => cells(row)[1].textContent)).toStrictEqual(['1A2B', '2C3D']);
    expect(console_error).toHaveBeenCalledTimes(1);
    expect(button('Refresh device list').disabled).toBe(false);
    console_error.mockRestore();
  });

  it('leaves out entries that are not records', async () => {
    const { container } = await show([null, 'UVIX One', one, 7]);
    expect(rows(container)).toHaveLength(1);
  });
});

describe('buttons', () => {
  it.each([
    ['no licence file', true, null],
    ['an empty licence file', false, ''],
    ['a licence file', false, record],
  ])('with %s the Program buttons are disabled: %s', async (_, disabled, license) => {
    await show([one, core], { accepted_license_file: license });
    expect(buttons('Program').map((b) => b.disabled)).toStrictEqual([disabled, disabled]);
    expect(buttons('Download').map((b) => b.disabled)).toStrictEqual([false, false]);
    expect(button('Refresh device list').disabled).toBe(false);
  });

  it('every button carries the Bootstrap classes', async () => {
    await show([one]);
    for (const b of screen.getAllByRole('button')) {
      expect(b.classList.contains('btn') && b.classList.contains('btn-secondary')).toBe(true);
    }
  });
});

describe('program', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('locks only the pressed button and Refresh while the upload runs', async () => {
    await show([one, core], { accepted_license_file: record });
    const upload = deferred();
    host.upload_license.mockReturnValueOnce(upload.promise);
    await fireEvent.click(buttons('Program')[1]);

    expect(host.upload_license).toHaveBeenCalledWith(record, '2C3D000002', { license_name: null });
    const [first, second] = screen.getAllByRole('button', { name: /^Program/ });
    expect([first.textContent.trim(), first.disabled]).toStrictEqual(['Program', false]);
    expect([second.textContent.trim(), second.disabled]).toStrictEqual(['Programming...', true]);
    expect(buttons('Download').map((b) => b.disabled)).toStrictEqual([false, false]);
    expect(button('Refresh device list').disabled).toBe(true);
    expect(host.message).not.toHaveBeenCalled();
  });

  it.each([
    ['an empty answer', () => Promise.resolve(''), 'License upload successfully'],
    [
      'a message',
      () => Promise.resolve('Failed to verify license'),
      'Error uploading license:\n' +
        '* Please make sure the license file is valid for the UVIX\n' +
        'Contact our support if you believe this is a mistake\n' +
        'Error: Failed to verify license',
    ],
    [
      'a rejected call',
      () => Promise.reject(new Error('missing argument `license_hex`')),
      'Error uploading license:\n' +
        '* Please make sure the license file is valid for the UVIX\n' +
        'Contact our support if you believe this is a mistake\n' +
        'Error: missing argument `license_hex`',
    ],
    // A rejection is never an answer, even one whose message is empty.
    [
      'a call rejected with an empty message',
      () => Promise.reject(new Error('')),
      'Error uploading license:\n' +
        '* Please make sure the license file is valid for the UVIX\n' +
        'Contact our support if you believe this is a mistake\n' +
        'Error: ',
    ],
  ])('after %s shows its message, then refreshes one second later', async (_, answer, text) => {
    vi.useFakeTimers();
    host.device_list.mockResolvedValueOnce([one, core]);
    const { container } = render(DeviceList, { props: { accepted_license_file: '' } });
    await vi.advanceTimersByTimeAsync(0);

    host.upload_license.mockImplementationOnce(answer);
    const again = deferred();
    host.device_list.mockReturnValueOnce(again.promise);
    await fireEvent.click(buttons('Program')[0]);
    await vi.advanceTimersByTimeAsync(0);
    expect(host.upload_license).toHaveBeenCalledWith('', '1A2B000001', { license_name: null });
    expect(messages()).toStrictEqual([text]);

    await vi.advanceTimersByTimeAsync(999);
    expect(host.device_list).toHaveBeenCalledTimes(1);
    expect(button('Refresh device list').disabled).toBe(true);

    await vi.advanceTimersByTimeAsync(1);
    expect(host.device_list).toHaveBeenCalledTimes(2);
    expect(screen.getByRole('status')).toBeTruthy();

    again.resolve([one, core]);
    await vi.advanceTimersByTimeAsync(0);
    expect(buttons('Program').map((b) => b.disabled)).toStrictEqual([false, false]);
    expect(button('Refresh device list').disabled).toBe(false);
    expect(rows(container)).toHaveLength(2);
  });
});

describe('the board the licence file names', () => {
  const marks = (container) =>
    rows(container).map((row) => row.children[1].querySelector('[role="img"]')?.getAttribute('aria-label') ?? null);

  it.each([
    ['license_2C3D.hex', [null, 'matches the license file']],
    ['1a2b.hex', ['matches the license file', null]],
    ['license.hex', [null, null]],
    ['license_1A2B.txt', [null, null]],
  ])('%s marks only the row it names', async (license_name, expected) => {
    const { container } = await show([one, core, unknown], { accepted_license_file: record, license_name });
    expect(marks(container)).toStrictEqual(expected);
    // The serial cell's text stays the serial.
    expect(rows(container).map((row) => row.children[1].textContent)).toStrictEqual(['1A2B', '2C3D']);
  });

  it('marks nothing without a chosen file', async () => {
    const { container } = await show([one, core], { accepted_license_file: null, license_name: 'license_1A2B.hex' });
    expect(marks(container)).toStrictEqual([null, null]);
  });

  it('asks before a Program into another board; Cancel calls nothing and stays idle', async () => {
    await show([one, core], { accepted_license_file: record, license_name: 'license_1A2B.hex' });
    const answer = deferred();
    host.confirm_program.mockReturnValueOnce(answer.promise);
    await fireEvent.click(buttons('Program')[1]);
    expect(host.confirm_program).toHaveBeenCalledWith('This license file is for UVIX 1A2B. Program it into UVIX 2C3D?');
    expect(buttons('Program')[1].disabled).toBe(true);
    expect(button('Refresh device list').disabled).toBe(false);

    answer.resolve(false);
    await settle();
    expect(host.upload_license).not.toHaveBeenCalled();
    expect(buttons('Program').map((b) => [b.textContent.trim(), b.disabled])).toStrictEqual([
      ['Program', false],
      ['Program', false],
    ]);
    expect(button('Refresh device list').disabled).toBe(false);
    expect(host.message).not.toHaveBeenCalled();
  });

  it('Program in the question goes on as ever, and says the Program was forced', async () => {
    await show([one, core], { accepted_license_file: record, license_name: 'license_1A2B.hex' });
    host.confirm_program.mockResolvedValueOnce(true);
    host.upload_license.mockReturnValueOnce(new Promise(() => {}));
    await fireEvent.click(buttons('Program')[1]);
    await settle();
    expect(host.upload_license).toHaveBeenCalledWith(record, '2C3D000002', {
      license_name: 'license_1A2B.hex',
      forced_board: '1A2B',
    });
    expect(buttons(/^Program/)[1].textContent.trim()).toBe('Programming...');
    expect(button('Refresh device list').disabled).toBe(true);
  });

  it.each([
    ['the board the file names', 'license_1A2B.hex', 0],
    ['a file that names no listed board', 'license_9999.hex', 1],
  ])('Program into %s asks nothing', async (_, license_name, index) => {
    await show([one, core], { accepted_license_file: record, license_name });
    host.upload_license.mockReturnValueOnce(new Promise(() => {}));
    await fireEvent.click(buttons('Program')[index]);
    await settle();
    expect(host.confirm_program).not.toHaveBeenCalled();
    expect(host.upload_license).toHaveBeenCalledWith(record, [one, core][index].fpga_serial, { license_name });
  });

  it('a question that cannot be shown writes nothing', async () => {
    await show([one, core], { accepted_license_file: record, license_name: 'license_1A2B.hex' });
    host.confirm_program.mockRejectedValueOnce(new Error('no box'));
    await fireEvent.click(buttons('Program')[1]);
    await settle();
    expect(host.upload_license).not.toHaveBeenCalled();
    expect(buttons('Program')[1].disabled).toBe(false);
  });
});

describe('download', () => {
  async function download(read, folder, write) {
    await show([one, core]);
    host.read_license.mockImplementationOnce(read);
    host.download_dir.mockImplementationOnce(folder);
    host.write_text_file.mockImplementationOnce(write);
    await fireEvent.click(buttons('Download')[0]);
    await settle();
  }

  const ok = () => Promise.resolve(null);
  const downloads = () => Promise.resolve('/home/user/Downloads/');

  it('writes the record as license_<serial>.hex straight into the Downloads folder', async () => {
    await download(() => Promise.resolve(record), downloads, ok);
    expect(host.read_license).toHaveBeenCalledWith('1A2B000001');
    expect(host.write_text_file).toHaveBeenCalledWith('/home/user/Downloads/license_1A2B.hex', record);
    expect(messages()).toStrictEqual(['License file downloaded to /home/user/Downloads/license_1A2B.hex']);
    // A Download does not refresh the list.
    expect(host.device_list).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['an empty answer', () => Promise.resolve(''), downloads, ok, 'No license found for this UVIX'],
    [
      'a message answer',
      () => Promise.resolve('No device found.'),
      downloads,
      ok,
      'Error downloading license:\nError: No device found.',
    ],
    [
      'an answer that is hex but not a whole record',
      () => Promise.resolve('a5'.repeat(100)),
      downloads,
      ok,
      'Error downloading license:\nError: ' + 'a5'.repeat(100),
    ],
    [
      'a rejected call',
      () => Promise.reject(new Error('command failed')),
      downloads,
      ok,
      'Error downloading license:\nError: command failed',
    ],
    [
      'a call rejected with an empty message',
      () => Promise.reject(new Error('')),
      downloads,
      ok,
      'Error downloading license:\nError: ',
    ],
    [
      'a call rejected with a whole record as its message',
      () => Promise.reject(new Error(record)),
      downloads,
      ok,
      'Error downloading license:\nError: ' + record,
    ],
    [
      'an unknown Downloads folder',
      () => Promise.resolve(record),
      () => Promise.reject(new Error('Path Error: unable to determine base dir path')),
      ok,
      'Error saving license file:\nError: Path Error: unable to determine base dir path',
    ],
    [
      'a failed write',
      () => Promise.resolve(record),
      downloads,
      () => Promise.reject(new Error('path: /x: Permission denied')),
      'Error saving license file:\nError: path: /x: Permission denied',
    ],
  ])('after %s shows its message and ends idle', async (_, read, folder, write, text) => {
    await download(read, folder, write);
    expect(messages()).toStrictEqual([text]);
    if (!text.startsWith('Error saving')) expect(host.write_text_file).not.toHaveBeenCalled();
    expect(buttons('Download').map((b) => b.disabled)).toStrictEqual([false, false]);
    expect(button('Refresh device list').disabled).toBe(false);
  });

  it('shows its message only once the file has been written', async () => {
    const written = deferred();
    await download(
      () => Promise.resolve(record),
      downloads,
      () => written.promise,
    );
    const pressed = screen.getByRole('button', { name: 'Downloading...' });
    expect(pressed.disabled).toBe(true);
    expect(button('Refresh device list').disabled).toBe(true);
    expect(host.message).not.toHaveBeenCalled();

    written.resolve(null);
    await settle();
    expect(messages()).toHaveLength(1);
    expect(buttons('Download').map((b) => b.disabled)).toStrictEqual([false, false]);
  });
});
