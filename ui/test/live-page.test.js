// The page following the host: the progress of a running Program or Download in its own
// row, and the list following boards plugged in and out.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import DeviceList from '../src/DeviceList.svelte';
import * as host from '../src/lib/host.js';
import { board, deferred, event_bus, record, settle } from './helpers.js';

vi.mock('../src/lib/host.js', () => import('./host-mock.js'));

const one = board();
const core = board({ uvix_type: 'UVIX Core', fpga_serial: '2C3D000002', uvix_serial: '2C3D' });
const third = board({ fpga_serial: '5E6F000003', uvix_serial: '5E6F' });

let bus;
beforeEach(() => {
  vi.resetAllMocks();
  bus = event_bus();
  host.on.mockImplementation(bus.on);
});

afterEach(() => {
  vi.useRealTimers();
});

const rows = (container) => [...container.querySelectorAll('.device_list > div')].slice(1);
const buttons = (name) => screen.getAllByRole('button', { name });
const bars = (row) => [...row.querySelectorAll('[role="progressbar"]')];
const progress = (operation, fpga_serial, step, fraction) => ({
  type: 'progress',
  operation,
  fpga_serial,
  step,
  fraction,
});

async function show(list, props = {}) {
  host.device_list.mockResolvedValueOnce(list);
  const view = render(DeviceList, { props: { accepted_license_file: 'ab', ...props } });
  await settle();
  return view;
}

// What the row shows of its running action: [aria-valuenow, step text] per bar.
const shown = (row) =>
  bars(row).map((bar) => [bar.getAttribute('aria-valuenow'), bar.parentElement.querySelector('.step').textContent]);

describe('progress of a running action', () => {
  it('shows the pressed row a bar that follows its own events, and no other row one', async () => {
    const { container } = await show([one, core]);
    const answer = deferred();
    host.upload_license.mockReturnValueOnce(answer.promise);
    await fireEvent.click(buttons('Program')[1]);
    await settle();

    const [first, second] = rows(container);
    expect(bars(first)).toStrictEqual([]);
    const [bar] = bars(second);
    expect(bar.classList.contains('progress')).toBe(true);
    expect(bar.firstElementChild.classList.contains('progress-bar')).toBe(true);
    expect(['aria-valuenow', 'aria-valuemin', 'aria-valuemax'].map((a) => bar.getAttribute(a))).toStrictEqual([
      '0',
      '0',
      '100',
    ]);
    expect(bar.getAttribute('aria-label')).toBe('Programming UVIX 2C3D');

    bus.emit(progress('program', '2C3D000002', 'writing', 0.42));
    // Another board's events and this board's other operation are not this bar's.
    bus.emit(progress('program', '1A2B000001', 'verifying', 0.9));
    bus.emit(progress('download', '2C3D000002', 'reading', 0.8));
    await settle();
    expect(shown(second)).toStrictEqual([['42', 'Writing']]);
    expect(bar.firstElementChild.style.width).toBe('42%');
    expect(bars(first)).toStrictEqual([]);
    // The caption stays as it always was.
    expect(buttons('Programming...')).toHaveLength(1);

    vi.useFakeTimers();
    host.device_list.mockResolvedValueOnce([one, core]);
    answer.resolve('');
    await vi.advanceTimersByTimeAsync(0);
    bus.emit(progress('program', '2C3D000002', 'finished', 1));
    await vi.advanceTimersByTimeAsync(0);
    expect(shown(rows(container)[1])).toStrictEqual([['100', 'Done']]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(container.querySelector('[role="progressbar"]')).toBeNull();
    expect(bus.size).toBe(1); // only the list's own listener is left
  });

  it('shows a Download its bar until the flow ends, beside a Program of the same board', async () => {
    const { container } = await show([one]);
    const read = deferred();
    host.read_license.mockReturnValueOnce(read.promise);
    host.upload_license.mockReturnValueOnce(new Promise(() => {}));
    await fireEvent.click(buttons('Download')[0]);
    await fireEvent.click(buttons('Program')[0]);
    bus.emit(progress('download', '1A2B000001', 'reading', 0.5));
    bus.emit(progress('program', '1A2B000001', 'opening', 0));
    await settle();
    expect(shown(rows(container)[0])).toStrictEqual([
      ['0', 'Opening the board'],
      ['50', 'Reading'],
    ]);

    host.download_dir.mockResolvedValueOnce('/home/user/Downloads/');
    host.write_text_file.mockResolvedValueOnce(null);
    read.resolve(record);
    await settle();
    expect(host.write_text_file).toHaveBeenCalled();
    expect(shown(rows(container)[0])).toStrictEqual([['0', 'Opening the board']]);
  });

  it.each([
    ['opening', 0, 'Opening the board', '0'],
    ['loading', 0.05, 'Loading the FPGA', '5'],
    ['waiting', 0.3, 'Waiting for the MCU', '30'],
    ['backing_up', 0.4, 'Backing up', '40'],
    ['reading', 0.45, 'Reading', '45'],
    ['writing', 0.555, 'Writing', '56'],
    ['verifying', 0.8, 'Verifying', '80'],
    ['restarting', 0.9, 'Restarting', '90'],
    ['finished', 1, 'Done', '100'],
    ['a step this page does not know', 1.5, '', '100'],
    ['writing', 'not a number', 'Writing', '0'],
  ])('names the step %s at %s as "%s" at %s percent', async (step, fraction, text, now) => {
    const { container } = await show([one]);
    host.upload_license.mockReturnValueOnce(new Promise(() => {}));
    await fireEvent.click(buttons('Program')[0]);
    bus.emit(progress('program', '1A2B000001', step, fraction));
    await settle();
    expect(shown(rows(container)[0])).toStrictEqual([[now, text]]);
  });
});

describe('boards plugged in and out', () => {
  const changed = () => bus.emit({ type: 'devices-changed' });

  it('refreshes the list without a click', async () => {
    const { container } = await show([one]);
    host.device_list.mockResolvedValueOnce([one, third]);
    changed();
    await settle();
    expect(host.device_list).toHaveBeenCalledTimes(2);
    expect(rows(container).map((row) => row.children[1].textContent)).toStrictEqual(['1A2B', '5E6F']);
  });

  it('waits until every running Download has ended, then refreshes once', async () => {
    const { container } = await show([one, core]);
    const reads = [deferred(), deferred()];
    host.read_license.mockReturnValueOnce(reads[0].promise).mockReturnValueOnce(reads[1].promise);
    const [left, right] = buttons('Download');
    await fireEvent.click(left);
    await fireEvent.click(right);
    changed();
    changed();
    await settle();
    expect(host.device_list).toHaveBeenCalledTimes(1);

    // The first flow to end leaves the other counted: still no refresh.
    reads[0].resolve('');
    await settle();
    await settle();
    expect(host.device_list).toHaveBeenCalledTimes(1);
    expect(rows(container)).toHaveLength(2);

    host.device_list.mockResolvedValueOnce([core]);
    reads[1].resolve('');
    await settle();
    await settle();
    expect(host.device_list).toHaveBeenCalledTimes(2);
    expect(rows(container).map((row) => row.children[1].textContent)).toStrictEqual(['2C3D']);
  });

  it('holds the refresh while the page is busy elsewhere (programming set by another step)', async () => {
    const view = await show([one], { programming: true });
    changed();
    await settle();
    expect(host.device_list).toHaveBeenCalledTimes(1);
    host.device_list.mockResolvedValueOnce([one, third]);
    await view.rerender({ programming: false });
    await settle();
    expect(host.device_list).toHaveBeenCalledTimes(2);
  });

  it("lets a Program's own refresh, which comes after the change, show it", async () => {
    vi.useFakeTimers();
    host.device_list.mockResolvedValueOnce([one]);
    const { container } = render(DeviceList, { props: { accepted_license_file: 'ab' } });
    await vi.advanceTimersByTimeAsync(0);
    const answer = deferred();
    host.upload_license.mockReturnValueOnce(answer.promise);
    await fireEvent.click(buttons('Program')[0]);
    changed();
    await vi.advanceTimersByTimeAsync(0);
    expect(host.device_list).toHaveBeenCalledTimes(1);

    host.device_list.mockResolvedValueOnce([one, third]);
    answer.resolve('');
    await vi.advanceTimersByTimeAsync(1000);
    await vi.advanceTimersByTimeAsync(0);
    expect(host.device_list).toHaveBeenCalledTimes(2);
    expect(rows(container)).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(5000);
    expect(host.device_list).toHaveBeenCalledTimes(2);
  });

  it('asks again after a listing that was already running when the boards changed', async () => {
    const first = deferred();
    host.device_list.mockReturnValueOnce(first.promise);
    const { container } = render(DeviceList, { props: { accepted_license_file: null } });
    await settle();
    changed();
    await settle();
    expect(host.device_list).toHaveBeenCalledTimes(1);
    host.device_list.mockResolvedValueOnce([one, third]);
    first.resolve([one]);
    await settle();
    await settle();
    expect(host.device_list).toHaveBeenCalledTimes(2);
    expect(rows(container)).toHaveLength(2);
  });

  it('stops listening when the list is taken down', async () => {
    const view = await show([one]);
    expect(bus.size).toBe(1);
    view.unmount();
    expect(bus.size).toBe(0);
  });
});
