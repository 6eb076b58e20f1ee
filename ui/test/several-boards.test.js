import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import SeveralHarness from './SeveralHarness.svelte';
import * as host from '../src/lib/host.js';
import { board, deferred, record, settle } from './helpers.js';

vi.mock('../src/lib/host.js', () => import('./host-mock.js'));

const one = board();
const core = board({ uvix_type: 'UVIX Core', fpga_serial: '2C3D000002', uvix_serial: '2C3D' });
const third = board({ fpga_serial: '5E6F000003', uvix_serial: '5E6F' });
const unknown = board({ uvix_type: 'Unknown', fpga_serial: 'DEAD', uvix_serial: '' });

const file = (name, text = record) => new File([text], name);

// Drag-and-drop entries as the web view hands them over: files, and folders to walk.
const entry = (f, dir) => ({ isDirectory: false, fullPath: `${dir}/${f.name}`, file: (done) => done(f) });
const folder = (name, children, dir = '') => ({
  isDirectory: true,
  fullPath: `${dir}/${name}`,
  createReader() {
    const batches = [children.map((make) => make(`${dir}/${name}`))];
    return { readEntries: (done) => done(batches.shift() ?? []) };
  },
});
const transfer = (...dropped) => ({
  types: ['Files'],
  items: dropped.map((item) => ({ kind: 'file', getAsFile: () => null, webkitGetAsEntry: () => item })),
});

beforeEach(() => {
  vi.resetAllMocks();
  host.on.mockImplementation(() => () => {});
});

function setup(boards = [one, core, third, unknown]) {
  const onfinished = vi.fn();
  const view = render(SeveralHarness, { props: { boards, onfinished } });
  const input = view.container.querySelector('input[multiple]');
  const programming = () => JSON.parse(view.container.querySelector('output').textContent);
  return { ...view, input, onfinished, programming };
}

const plan_rows = (container) =>
  [...container.querySelectorAll('tbody tr')].map((row) => [...row.children].map((cell) => cell.textContent.trim()));
const program_all = () => screen.getByRole('button', { name: /Program all matched|Programming/ });
const messages = () => host.message.mock.calls.map(([text]) => text);

describe('License several boards', () => {
  afterEach(() => vi.useRealTimers());

  it('is a closed details element; nothing to program before files are chosen', () => {
    const { container } = setup();
    const details = container.querySelector('details');
    expect(details.open).toBe(false);
    expect(details.querySelector('summary').textContent).toBe('License several boards');
    expect(program_all().disabled).toBe(true);
  });

  it('lists every known board with its file, "no file" or its files, and the files left out', async () => {
    const { container, input } = setup();
    await fireEvent.change(input, {
      target: {
        files: [file('license_1A2B.hex'), file('a_5E6F.hex'), file('b_5E6F.hex'), file('notes.hex'), file('x.txt')],
      },
    });
    await settle();
    expect(plan_rows(container)).toStrictEqual([
      ['UVIX One 1A2B', 'license_1A2B.hex', ''],
      ['UVIX Core 2C3D', 'no file', ''],
      ['UVIX One 5E6F', 'more than one file: a_5E6F.hex, b_5E6F.hex', ''],
      ['', 'notes.hex', 'names no listed UVIX'],
    ]);
    expect(program_all().disabled).toBe(false);
  });

  it('takes a dropped folder one level deep', async () => {
    const { container } = setup();
    const dropped = folder('lab', [
      (dir) => entry(file('license_1A2B.hex'), dir),
      (dir) => folder('old', [(d) => entry(file('license_2C3D.hex'), d)], dir),
    ]);
    await fireEvent.drop(container.querySelector('.zone'), { dataTransfer: transfer(dropped) });
    await settle();
    await settle();
    expect(plan_rows(container).map((row) => row[1])).toStrictEqual(['license_1A2B.hex', 'no file', 'no file']);
  });

  it('programs the matched boards side by side, leaves one that holds its license, then one message and one refresh', async () => {
    vi.useFakeTimers();
    const { container, input, onfinished, programming, rerender } = setup();
    await fireEvent.change(input, {
      target: { files: [file('license_1A2B.hex', 'aa'), file('2c3d.hex', 'bb')] },
    });
    await vi.advanceTimersByTimeAsync(0);

    const first = deferred();
    const second = deferred();
    host.upload_license_if_different.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    await fireEvent.click(program_all());
    await vi.advanceTimersByTimeAsync(0);
    // Both at once, each row with its own progress.
    expect(host.upload_license_if_different.mock.calls).toStrictEqual([
      ['aa', '1A2B000001', 'license_1A2B.hex'],
      ['bb', '2C3D000002', '2c3d.hex'],
    ]);
    expect(host.upload_license).not.toHaveBeenCalled();
    expect(program_all().textContent.trim()).toBe('Programming...');
    expect(program_all().disabled).toBe(true);
    expect(programming()).toBe(true);
    expect(container.querySelectorAll('[role="progressbar"]')).toHaveLength(2);
    // Files dropped while it runs change nothing.
    await fireEvent.drop(container.querySelector('.zone'), {
      dataTransfer: transfer(entry(file('license_5E6F.hex'), '')),
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(plan_rows(container).map((row) => row[1])).toStrictEqual(['license_1A2B.hex', '2c3d.hex', 'no file']);

    // The second ends first: its row shows it at once.
    second.resolve({ result: 'failed', message: 'Failed to write license' });
    await vi.advanceTimersByTimeAsync(0);
    expect(plan_rows(container)[1][2]).toBe('Error: Failed to write license');
    expect(container.querySelectorAll('[role="progressbar"]')).toHaveLength(1);
    expect(messages()).toStrictEqual([]);

    first.resolve({ result: 'unchanged', message: '' });
    await vi.advanceTimersByTimeAsync(0);
    expect(plan_rows(container).map((row) => row[2])).toStrictEqual([
      'Already holds this license',
      'Error: Failed to write license',
      '',
    ]);
    expect(messages()).toStrictEqual([
      'Programmed 0 of 2 matched UVIXs; 1 already held its license, nothing written.\n' +
        'UVIX 2C3D: Error: Failed to write license',
    ]);
    expect(onfinished).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1000);
    expect(onfinished).toHaveBeenCalledTimes(1);
    expect(program_all().disabled).toBe(false);
    expect(programming()).toBe(false);

    // The refreshed list keeps the results shown.
    await rerender({ boards: [{ ...one }, { ...core }, { ...third }] });
    expect(plan_rows(container).map((row) => row[2])).toStrictEqual([
      'Already holds this license',
      'Error: Failed to write license',
      '',
    ]);
  });

  it('a folder the host chose and read; a file it could not read fails, a cancelled choice changes nothing', async () => {
    const { container, input } = setup();
    await fireEvent.change(input, { target: { files: [file('license_5E6F.hex')] } });
    await settle();
    host.choose_license_folder.mockResolvedValueOnce(null);
    await fireEvent.click(screen.getByRole('button', { name: 'Choose folder' }));
    await settle();
    expect(plan_rows(container).map((row) => row[1])).toStrictEqual(['no file', 'no file', 'license_5E6F.hex']);

    host.choose_license_folder.mockResolvedValueOnce({
      folder: '/home/lab/licenses',
      files: [
        { name: 'license_1A2B.hex', text: 'aa' },
        { name: 'license_2C3D.hex', error: 'cannot be read' },
      ],
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Choose folder' }));
    await settle();
    expect(plan_rows(container).map((row) => row[1])).toStrictEqual([
      'license_1A2B.hex',
      'license_2C3D.hex',
      'no file',
    ]);
    host.upload_license_if_different.mockResolvedValue({ result: 'programmed', message: '' });
    await fireEvent.click(program_all());
    await settle();
    await settle();
    expect(host.upload_license_if_different.mock.calls).toStrictEqual([['aa', '1A2B000001', 'license_1A2B.hex']]);
    expect(plan_rows(container).map((row) => row[2])).toStrictEqual(['Programmed', 'Error reading file', '']);
  });

  it.each([
    ['beside a file', [{ name: 'license_1A2B.hex', text: 'aa' }], 'license_1A2B.hex', false],
    ['alone in the folder', [], 'no file', true],
  ])("a folder's link to no file %s is left out and said so; a new choice drops it", async (_, files, first, none) => {
    const { container, input } = setup();
    host.choose_license_folder.mockResolvedValueOnce({
      folder: '/home/lab/licenses',
      files,
      dangling: ['license_2C3D.hex'],
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Choose folder' }));
    await settle();
    expect(plan_rows(container)).toStrictEqual([
      ['UVIX One 1A2B', first, ''],
      ['UVIX Core 2C3D', 'no file', ''],
      ['UVIX One 5E6F', 'no file', ''],
      ['', 'license_2C3D.hex', 'a link to no file, left out'],
    ]);
    // Not refused: no error is shown, and there is nothing to program when nothing is left.
    expect(messages()).toStrictEqual([]);
    expect(program_all().disabled).toBe(none);
    await fireEvent.change(input, { target: { files: [file('license_5E6F.hex')] } });
    await settle();
    expect(plan_rows(container).map((row) => row[1])).toStrictEqual(['no file', 'no file', 'license_5E6F.hex']);
  });

  it('a rejected call is a failure, never a success', async () => {
    const { container, input } = setup([one]);
    await fireEvent.change(input, { target: { files: [file('license_1A2B.hex')] } });
    await settle();
    host.upload_license_if_different.mockRejectedValueOnce(new Error('missing argument'));
    await fireEvent.click(program_all());
    await settle();
    expect(plan_rows(container)[0][2]).toBe('Error: missing argument');
    expect(messages()).toStrictEqual(['Programmed 0 of 1 matched UVIX.\nUVIX 1A2B: Error: missing argument']);
  });
});
