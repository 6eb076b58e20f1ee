// The licence history below Step 2, on the whole page: it follows the device list, and
// its Restore runs like a Program.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import MainPage from '../src/MainPage.svelte';
import LicenseHistory from '../src/LicenseHistory.svelte';
import * as host from '../src/lib/host.js';
import { board, deferred, event_bus, settle } from './helpers.js';

vi.mock('../src/lib/host.js', () => import('./host-mock.js'));

const one = board();
const core = board({ uvix_type: 'UVIX Core', fpga_serial: '2C3D000002', uvix_serial: '2C3D' });
const unknown = board({ uvix_type: 'Unknown', fpga_serial: 'DEAD', uvix_serial: '' });

function entry(fields = {}) {
  return {
    time: '2026-12-16T01:45:01.123Z',
    action: 'program',
    fpga_serial: one.fpga_serial,
    uvix_serial: one.uvix_serial,
    uvix_type: one.uvix_type,
    source: 'a.hex',
    result: '',
    backup: '1A2B-20261216T014501123Z.hex',
    before_sha256: null,
    after_sha256: null,
    rolled_back: null,
    ...fields,
  };
}

beforeEach(() => {
  vi.resetAllMocks();
  // Local time is shown in this zone: UTC+05:30, so 01:45:01Z reads 7:15:01.
  vi.stubEnv('TZ', 'Asia/Kolkata');
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllEnvs();
});

const section = (container) => container.querySelector('details');
const history_rows = (container) =>
  [...section(container).querySelectorAll('tbody tr')].map((row) =>
    [...row.children].map((cell) => cell.textContent.trim()),
  );
// Opens the section as a click on its summary does.
async function open_section(container) {
  const details = section(container);
  details.open = true;
  await fireEvent(details, new Event('toggle'));
}
const restore_buttons = () => screen.queryAllByRole('button', { name: /^Restor/ });
const messages = () => host.message.mock.calls.map(([text]) => text);

async function show(list, history, { open = true } = {}) {
  host.device_list.mockResolvedValueOnce(list);
  host.license_history.mockResolvedValue(history);
  const view = render(MainPage);
  await settle();
  if (open) {
    await open_section(view.container);
    await settle();
  }
  return view;
}

describe('the section', () => {
  it('is a closed details element below Step 2, summarised "License history"', async () => {
    const { container } = await show([one], [], { open: false });
    const details = section(container);
    expect(details.open).toBe(false);
    expect(details.querySelector('summary').textContent).toBe('License history');
    const step2 = [...container.querySelectorAll('h3')][1];
    expect(step2.compareDocumentPosition(details) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(container.querySelector('.device_list').compareDocumentPosition(details)).toBe(
      Node.DOCUMENT_POSITION_FOLLOWING,
    );
  });

  it('asks for nothing and holds no rows while closed; opening it loads it', async () => {
    const { container } = await show([one], [entry(), entry({ action: 'download', backup: null })], {
      open: false,
    });
    expect(host.license_history).not.toHaveBeenCalled();
    expect(section(container).querySelectorAll('tr, p')).toHaveLength(0);
    await open_section(container);
    await settle();
    expect(host.license_history).toHaveBeenCalledTimes(1);
    expect(history_rows(container)).toHaveLength(2);

    section(container).open = false;
    await fireEvent(section(container), new Event('toggle'));
    expect(section(container).querySelectorAll('tr, p')).toHaveLength(0);
    // A list while it is closed loads nothing.
    host.device_list.mockResolvedValueOnce([one]);
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh device list' }));
    await settle();
    expect(host.device_list).toHaveBeenCalledTimes(2);
    expect(host.license_history).toHaveBeenCalledTimes(1);
  });

  it('shows the listed boards’ entries only, in the order answered, with local time', async () => {
    const history = [
      entry({
        time: '2026-12-16T03:00:00.000Z',
        action: 'restore',
        fpga_serial: core.fpga_serial,
        uvix_serial: '2C3D',
        uvix_type: 'UVIX Core',
        backup: '2C3D-b.hex',
      }),
      entry({ fpga_serial: 'FFFF000009', uvix_serial: 'FFFF' }),
      entry({ time: '2026-12-16T02:00:00.000Z', action: 'download', backup: null, result: 'No device found.' }),
      entry({ fpga_serial: unknown.fpga_serial }),
      // A board that was never read: its listed record names it.
      entry({ uvix_serial: '', uvix_type: '', result: 'Failed to verify license' }),
      null,
      'not an entry',
    ];
    const { container } = await show([one, unknown, core], history);
    expect(host.license_history).toHaveBeenCalledTimes(1);
    const rows = history_rows(container);
    expect(rows.map((row) => row.slice(1))).toStrictEqual([
      ['UVIX Core 2C3D', 'Restore', 'OK', 'Restore'],
      ['UVIX One 1A2B', 'Download', 'No device found.', ''],
      ['UVIX One 1A2B', 'Program', 'Failed to verify license', 'Restore'],
    ]);
    expect(rows.map(([time]) => time)).toStrictEqual([
      expect.stringContaining('8:30:00'),
      expect.stringContaining('7:30:00'),
      expect.stringContaining('7:15:01'),
    ]);
    expect(rows[0][0]).not.toContain('2026-12-16T');
  });

  it('loads after each list, without holding the list up, and follows the new list', async () => {
    const pending = deferred();
    host.license_history.mockReturnValueOnce(pending.promise);
    const listed = deferred();
    host.device_list.mockReturnValueOnce(listed.promise);
    const { container } = render(MainPage);
    await settle();
    await open_section(container);
    expect(host.license_history).not.toHaveBeenCalled();

    listed.resolve([one, core]);
    await settle();
    expect(host.license_history).toHaveBeenCalledTimes(1);
    // The history is still asked for; the list is already shown.
    expect(screen.getAllByRole('button', { name: 'Program' })).toHaveLength(2);
    pending.resolve([entry({ fpga_serial: core.fpga_serial, uvix_serial: '2C3D' }), entry()]);
    await settle();
    expect(history_rows(container)).toHaveLength(2);

    // The next list names only the Core: only its entry stays.
    host.device_list.mockResolvedValueOnce([core]);
    host.license_history.mockResolvedValueOnce([
      entry({ fpga_serial: core.fpga_serial, uvix_serial: '2C3D', uvix_type: 'UVIX Core' }),
      entry(),
    ]);
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh device list' }));
    await settle();
    expect(host.license_history).toHaveBeenCalledTimes(2);
    expect(history_rows(container).map((row) => row[1])).toStrictEqual(['UVIX Core 2C3D']);
  });

  it('shows the answer to the newest list when an older answer comes late', async () => {
    const older = deferred();
    const newer = deferred();
    host.license_history.mockReturnValueOnce(older.promise).mockReturnValueOnce(newer.promise);
    const { container, rerender } = render(LicenseHistory, { props: { boards: [one, core] } });
    await settle();
    await open_section(container);
    await rerender({ boards: [core] });
    await settle();
    newer.resolve([entry({ fpga_serial: core.fpga_serial, uvix_serial: '2C3D', uvix_type: 'UVIX Core' })]);
    await settle();
    older.resolve([entry(), entry({ fpga_serial: core.fpga_serial })]);
    await settle();
    expect(history_rows(container).map((row) => row[1])).toStrictEqual(['UVIX Core 2C3D']);
  });

  it('keeps what it showed when the history cannot be read', async () => {
    const console_error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { container } = await show([one], [entry()]);
    host.device_list.mockResolvedValueOnce([one]);
    host.license_history.mockRejectedValueOnce(new Error('journal unreadable'));
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh device list' }));
    await settle();
    expect(history_rows(container)).toHaveLength(1);
    expect(console_error).toHaveBeenCalledTimes(1);
    expect(host.message).not.toHaveBeenCalled();
    console_error.mockRestore();
  });
});

describe('Restore', () => {
  it.each([
    ['Cancel', () => Promise.resolve(false)],
    ['a box that cannot be shown', () => Promise.reject(new Error('no display'))],
    ['an answer that is not true', () => Promise.resolve('yes')],
  ])('after %s does nothing', async (_, answer) => {
    await show([one], [entry()]);
    host.confirm.mockImplementationOnce(answer);
    await fireEvent.click(restore_buttons()[0]);
    await settle();
    expect(host.confirm).toHaveBeenCalledTimes(1);
    expect(host.restore_license).not.toHaveBeenCalled();
    expect(host.message).not.toHaveBeenCalled();
    expect(host.device_list).toHaveBeenCalledTimes(1);
    expect(restore_buttons().map((b) => [b.textContent.trim(), b.disabled])).toStrictEqual([['Restore', false]]);
    expect(screen.getByRole('button', { name: 'Refresh device list' }).disabled).toBe(false);
  });

  it('asks once: the button is locked while the question is open', async () => {
    await show([one], [entry()]);
    const question = deferred();
    host.confirm.mockReturnValueOnce(question.promise);
    await fireEvent.click(restore_buttons()[0]);
    expect(restore_buttons()[0].disabled).toBe(true);
    expect(host.confirm.mock.calls[0][0]).toMatch(/^Restore the license of UVIX 1A2B from .*7:15:01.*\?$/);
    question.resolve(false);
    await settle();
    expect(restore_buttons()[0].disabled).toBe(false);
  });

  it.each([
    ['an empty answer', () => Promise.resolve(''), 'License restored successfully'],
    [
      'a message',
      () => Promise.resolve('Failed to verify license'),
      'Error restoring license:\nError: Failed to verify license',
    ],
    [
      'a rejected call',
      () =>
        Promise.reject(new Error('invalid args `backup` for command `restore_license`: no such backup of this board')),
      'Error restoring license:\n' +
        'Error: invalid args `backup` for command `restore_license`: no such backup of this board',
    ],
  ])('after %s runs like Program: message, refresh one second later, idle', async (_, answer, text) => {
    vi.useFakeTimers();
    const backup = '1A2B-20261216T014501123Z.hex';
    host.device_list.mockResolvedValueOnce([one, core]);
    host.license_history.mockResolvedValue([entry({ backup })]);
    const { container } = render(MainPage);
    await vi.advanceTimersByTimeAsync(0);
    await open_section(container);
    await vi.advanceTimersByTimeAsync(0);

    const restoring = deferred();
    host.restore_license.mockReturnValueOnce(restoring.promise);
    host.confirm.mockResolvedValueOnce(true);
    await fireEvent.click(restore_buttons()[0]);
    await vi.advanceTimersByTimeAsync(0);
    expect(host.restore_license).toHaveBeenCalledWith(one.fpga_serial, backup);
    expect(restore_buttons().map((b) => [b.textContent.trim(), b.disabled])).toStrictEqual([['Restoring...', true]]);
    // `programming` is raised: the list's Refresh is locked, the rows' buttons are not.
    expect(screen.getByRole('button', { name: 'Refresh device list' }).disabled).toBe(true);
    expect(screen.getAllByRole('button', { name: 'Download' }).map((b) => b.disabled)).toStrictEqual([false, false]);
    expect(host.message).not.toHaveBeenCalled();

    const again = deferred();
    host.device_list.mockReturnValueOnce(again.promise);
    answer().then(restoring.resolve, restoring.reject);
    await vi.advanceTimersByTimeAsync(0);
    expect(messages()).toStrictEqual([text]);
    await vi.advanceTimersByTimeAsync(999);
    expect(host.device_list).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(host.device_list).toHaveBeenCalledTimes(2);
    expect(screen.getByRole('status')).toBeTruthy();

    again.resolve([one, core]);
    await vi.advanceTimersByTimeAsync(0);
    expect(host.license_history).toHaveBeenCalledTimes(2);
    expect(restore_buttons().map((b) => [b.textContent.trim(), b.disabled])).toStrictEqual([['Restore', false]]);
    expect(screen.getByRole('button', { name: 'Refresh device list' }).disabled).toBe(false);
    expect(history_rows(container)).toHaveLength(1);
  });

  it('keeps its caption when a new list reloads the history while it runs', async () => {
    host.license_history.mockResolvedValueOnce([entry()]);
    const { container, rerender } = render(LicenseHistory, { props: { boards: [one] } });
    await settle();
    await open_section(container);
    await settle();
    host.confirm.mockResolvedValueOnce(true);
    host.restore_license.mockReturnValueOnce(deferred().promise);
    await fireEvent.click(restore_buttons()[0]);
    await settle();
    // Another flow's refresh brings a new list, so the history is read again.
    host.license_history.mockResolvedValueOnce([
      entry({ time: '2026-12-16T05:00:00.000Z', backup: 'new.hex' }),
      entry(),
    ]);
    await rerender({ boards: [one] });
    await settle();
    expect(host.license_history).toHaveBeenCalledTimes(2);
    expect(restore_buttons().map((b) => [b.textContent.trim(), b.disabled])).toStrictEqual([
      ['Restore', false],
      ['Restoring...', true],
    ]);
  });
});

describe('the busy count', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('keeps Clear and Refresh disabled while a Restore runs after a Program has ended', async () => {
    vi.useFakeTimers();
    const bus = event_bus();
    host.on.mockImplementation(bus.on);
    host.device_list.mockResolvedValue([one]);
    host.license_history.mockResolvedValue([entry()]);
    const { container } = render(MainPage);
    await vi.advanceTimersByTimeAsync(0);
    const dropped = new File(['a5'], 'a.hex');
    await fireEvent.drop(container.querySelector('[role="button"].dropzone'), {
      dataTransfer: { types: ['Files'], items: [{ kind: 'file', getAsFile: () => dropped }] },
    });
    await vi.advanceTimersByTimeAsync(0);
    await open_section(container);
    await vi.advanceTimersByTimeAsync(0);
    const clear = () => screen.getByRole('button', { name: 'Clear' });
    const refresh = () => screen.getByRole('button', { name: 'Refresh device list' });

    const uploading = deferred();
    host.upload_license.mockReturnValueOnce(uploading.promise);
    await fireEvent.click(screen.getByRole('button', { name: 'Program' }));
    const restoring = deferred();
    host.restore_license.mockReturnValueOnce(restoring.promise);
    host.confirm.mockResolvedValueOnce(true);
    await fireEvent.click(restore_buttons()[0]);
    await vi.advanceTimersByTimeAsync(0);
    expect(host.restore_license).toHaveBeenCalledTimes(1);
    expect(clear().disabled).toBe(true);
    expect(refresh().disabled).toBe(true);

    // The Program ends, and its refresh one second later brings the list back.
    uploading.resolve('');
    await vi.advanceTimersByTimeAsync(1000);
    await vi.advanceTimersByTimeAsync(0);
    expect(host.device_list).toHaveBeenCalledTimes(2);
    expect(screen.getByRole('button', { name: 'Program' }).disabled).toBe(false);
    expect(clear().disabled).toBe(true);
    expect(refresh().disabled).toBe(true);
    // A board plugged in now is not listed while the Restore runs.
    bus.emit({ type: 'devices-changed' });
    await vi.advanceTimersByTimeAsync(0);
    expect(host.device_list).toHaveBeenCalledTimes(2);

    // The Restore ends: its refresh one second later, and only then is the page idle.
    restoring.resolve('');
    await vi.advanceTimersByTimeAsync(0);
    expect(clear().disabled).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    await vi.advanceTimersByTimeAsync(0);
    // The Restore's own refresh, which shows the change too: no second one.
    expect(host.device_list).toHaveBeenCalledTimes(3);
    expect(clear().disabled).toBe(false);
    expect(refresh().disabled).toBe(false);
  });
});

describe('an interrupted operation', () => {
  const killed = entry({
    time: '2026-12-16T02:00:00.000Z',
    result: null,
    interrupted: true,
    backup: '1A2B-20261216T020000000Z.hex',
  });

  it('shows in the history as not finished, with its Restore', async () => {
    const { container } = await show([one], [killed, entry()]);
    const rows = history_rows(container);
    expect(rows.map((row) => row.slice(2))).toStrictEqual([
      ['Program', 'Interrupted (did not finish)', 'Restore'],
      ['Program', 'OK', 'Restore'],
    ]);
  });

  it('gives one notice above the grid whose Restore runs as the history’s', async () => {
    vi.useFakeTimers();
    host.device_list.mockResolvedValue([one, core]);
    host.license_history.mockResolvedValue([]);
    host.interrupted_operations.mockResolvedValue([killed, entry({ fpga_serial: 'FFFF000009', interrupted: true })]);
    const { container } = render(MainPage);
    await vi.advanceTimersByTimeAsync(0);
    const notice = container.querySelector('.interrupted');
    expect(notice).toBeTruthy();
    expect(container.querySelectorAll('.interrupted p')).toHaveLength(1);
    expect(notice.compareDocumentPosition(container.querySelector('.device_list'))).toBe(
      Node.DOCUMENT_POSITION_FOLLOWING,
    );
    expect(notice.textContent.replace(/\s+/g, ' ').trim()).toMatch(
      /^The last Program of UVIX 1A2B did not finish \(.*7:30:00.*\)\. Its previous license is kept: Restore$/,
    );

    const restoring = deferred();
    host.restore_license.mockReturnValueOnce(restoring.promise);
    host.confirm.mockResolvedValueOnce(true);
    await fireEvent.click(screen.getByRole('button', { name: 'Restore' }));
    await vi.advanceTimersByTimeAsync(0);
    expect(host.confirm.mock.calls[0][0]).toMatch(/^Restore the license of UVIX 1A2B from .*7:30:00.*\?$/);
    expect(host.restore_license).toHaveBeenCalledWith(one.fpga_serial, killed.backup);
    expect(screen.getByRole('button', { name: 'Restoring...' }).disabled).toBe(true);
    expect(screen.getByRole('button', { name: 'Refresh device list' }).disabled).toBe(true);

    host.interrupted_operations.mockResolvedValue([]);
    restoring.resolve('Failed to verify license');
    await vi.advanceTimersByTimeAsync(0);
    expect(messages()).toStrictEqual(['Error restoring license:\nError: Failed to verify license']);
    await vi.advanceTimersByTimeAsync(1000);
    await vi.advanceTimersByTimeAsync(0);
    expect(host.device_list).toHaveBeenCalledTimes(2);
    expect(container.querySelector('.interrupted')).toBeNull();
    expect(screen.getByRole('button', { name: 'Refresh device list' }).disabled).toBe(false);
  });

  it('gives no notice when the answer names no listed board or is not a list', async () => {
    host.interrupted_operations.mockResolvedValueOnce([entry({ fpga_serial: unknown.fpga_serial, interrupted: true })]);
    const { container } = await show([one, unknown], [], { open: false });
    expect(container.querySelector('.interrupted')).toBeNull();
    host.interrupted_operations.mockResolvedValueOnce('no');
    host.device_list.mockResolvedValueOnce([one]);
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh device list' }));
    await settle();
    expect(container.querySelector('.interrupted')).toBeNull();
  });
});

describe('Export…', () => {
  const export_button = () => screen.getByRole('button', { name: 'Export…' });

  it('saves the history through the host and says where; a cancelled dialog says nothing', async () => {
    const cases = [
      {
        answer: (p) => p.resolve('/home/u/Downloads/license-history.csv'),
        said: ['The license history was saved as /home/u/Downloads/license-history.csv'],
      },
      { answer: (p) => p.resolve(null), said: [] },
      {
        answer: (p) => p.reject(new Error('Permission denied')),
        said: ['Error exporting the license history:\nError: Permission denied'],
      },
    ];
    for (const { answer, said } of cases) {
      vi.resetAllMocks();
      const { unmount } = await show([one], [entry()]);
      const pending = deferred();
      host.export_history.mockReturnValueOnce(pending.promise);
      await fireEvent.click(export_button());
      expect(host.export_history).toHaveBeenCalledWith();
      expect(export_button().disabled).toBe(true);
      answer(pending);
      await settle();
      expect(messages()).toStrictEqual(said);
      expect(export_button().disabled).toBe(false);
      unmount();
    }
  });

  it('is there while the section is open, also with no entry to show', async () => {
    const { container } = await show([one], [], { open: false });
    expect(screen.queryByRole('button', { name: 'Export…' })).toBeNull();
    await open_section(container);
    await settle();
    expect(export_button()).toBeTruthy();
  });
});
