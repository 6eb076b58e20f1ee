import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import SelectorHarness from './SelectorHarness.svelte';
import * as host from '../src/lib/host.js';
import { deferred, settle } from './helpers.js';

vi.mock('../src/lib/host.js', () => import('./host-mock.js'));

beforeEach(() => {
  vi.resetAllMocks();
});

function setup(props = {}) {
  const view = render(SelectorHarness, { props });
  const zone = view.container.querySelector('[role="button"].dropzone');
  const input = zone.querySelector('input[type="file"]');
  const chooser = vi.spyOn(input, 'click');
  const accepted = () => JSON.parse(view.container.querySelector('output').textContent);
  return { ...view, zone, input, chooser, accepted };
}

const file = (name, text = 'a5a5') => new File([text], name);

// Drag-and-drop entries as the web view hands them over: files, and folders to walk.
const entry = (f, dir = '') => ({
  isDirectory: false,
  fullPath: `${dir}/${f.name}`,
  file: (done) => done(f),
});
const folder = (name, children, dir = '') => ({
  isDirectory: true,
  fullPath: `${dir}/${name}`,
  createReader() {
    let batches = [children.map((make) => make(`${dir}/${name}`))];
    return { readEntries: (done) => done(batches.shift() ?? []) };
  },
});

function transfer(...dropped) {
  return {
    types: ['Files'],
    items: dropped.map((item) => {
      const is_file = item instanceof File;
      return {
        kind: 'file',
        getAsFile: () => (is_file ? item : null),
        webkitGetAsEntry: () => (is_file ? entry(item) : item),
      };
    }),
  };
}

async function drop(target, ...dropped) {
  const kept = fireEvent.drop(target, { dataTransfer: transfer(...dropped) });
  await settle();
  return kept;
}

const messages = () => host.message.mock.calls.map(([text]) => text);
const shown = (container) => container.querySelector('p')?.textContent;

describe('a drop on the zone', () => {
  it.each([
    ['a file named LICENSE.HEX', [file('LICENSE.HEX', 'c0ffee')], 'c0ffee', 'LICENSE.HEX'],
    ['a file named license.hex.txt', [file('license.hex.txt')], null],
    ['two .hex files', [file('a.hex'), file('b.hex')], null],
    ['a .hex file with another file', [file('a.hex'), file('notes.txt')], null],
    ['a folder holding one .hex file', [folder('lic', [(d) => entry(file('x.hex', 'ab'), d)])], 'ab', 'x.hex'],
    [
      'nested folders holding one .hex file beside desktop clutter',
      [
        folder('lic', [
          (d) => entry(file('.DS_Store'), d),
          (d) => folder('deep', [(dd) => entry(file('y.Hex', 'cd'), dd), (dd) => entry(file('Thumbs.db'), dd)], d),
        ]),
      ],
      'cd',
      'y.Hex',
    ],
    [
      'nested folders holding two .hex files',
      [folder('lic', [(d) => entry(file('a.hex'), d), (d) => folder('deep', [(dd) => entry(file('b.hex'), dd)], d)])],
      null,
    ],
  ])('%s', async (_, dropped, text, name) => {
    const { container, zone, accepted } = setup();
    await drop(zone, ...dropped);
    if (text === null) {
      expect(messages()).toStrictEqual(['Invalid file type']);
      expect(accepted()).toBeNull();
      expect(screen.getByRole('button', { name: 'Choose License File' })).toBeTruthy();
    } else {
      expect(messages()).toStrictEqual([]);
      expect(accepted()).toBe(text);
      expect(shown(container)).toBe(`Selected license file: ${name}`);
    }
  });

  it('a rejected drop keeps the previous choice', async () => {
    const { container, zone, accepted } = setup();
    await drop(zone, file('first.hex', '01'));
    await drop(zone, file('a.hex'), file('b.hex'));
    expect(messages()).toStrictEqual(['Invalid file type']);
    expect(accepted()).toBe('01');
    expect(shown(container)).toBe('Selected license file: first.hex');
  });

  it('an accepted drop replaces the previous choice', async () => {
    const { container, zone, accepted } = setup();
    await drop(zone, file('first.hex', '01'));
    await drop(zone, file('second.hex', '02'));
    expect(accepted()).toBe('02');
    expect(shown(container)).toBe('Selected license file: second.hex');
  });

  it('an empty .hex file becomes the empty text and the chooser shows again', async () => {
    const { zone, accepted } = setup();
    await drop(zone, file('empty.hex', ''));
    expect(accepted()).toBe('');
    expect(screen.getByRole('button', { name: 'Choose License File' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Clear' })).toBeNull();
  });

  it('keeps the text exactly as read', async () => {
    const { zone, accepted } = setup();
    const text = '\ufeffA5 b6\r\n\u00ff\n';
    await drop(zone, file('raw.hex', text));
    // Reading as UTF-8 drops a byte-order mark, and nothing else changes.
    expect(accepted()).toBe(text.slice(1));
  });

  it.each([
    ['an empty folder', () => [folder('empty', [])]],
    ['a folder holding only desktop clutter', () => [folder('d', [(d) => entry(file('.DS_Store'), d)])]],
  ])('%s cannot be read', async (_, dropped) => {
    const { zone, accepted } = setup();
    await drop(zone, ...dropped());
    expect(messages()).toStrictEqual(['Error reading file']);
    expect(accepted()).toBeNull();
  });

  it.each([
    ['just over 1 MiB', 1024 * 1024 + 1],
    ['2 GB', 2 * 1024 ** 3],
  ])('a file of %s is refused before it is read', async (_, size) => {
    const { container, zone, accepted } = setup();
    await drop(zone, file('first.hex', '01'));
    const huge = file('huge.hex', 'ab');
    Object.defineProperty(huge, 'size', { value: size });
    huge.text = vi.fn(() => Promise.resolve('ab'));
    await drop(zone, huge);
    expect(huge.text).not.toHaveBeenCalled();
    expect(messages()).toStrictEqual(['Error reading file']);
    expect(accepted()).toBe('01');
    expect(shown(container)).toBe('Selected license file: first.hex');
  });

  it('a file of exactly 1 MiB is still read', async () => {
    const { zone, accepted } = setup();
    await drop(zone, file('big.hex', 'a'.repeat(1024 * 1024)));
    expect(messages()).toStrictEqual([]);
    expect(accepted()).toHaveLength(1024 * 1024);
  });

  it('a file that cannot be read keeps the previous choice', async () => {
    const { container, zone, accepted } = setup();
    await drop(zone, file('first.hex', '01'));
    const broken = file('broken.hex');
    broken.text = () => Promise.reject(new DOMException('gone', 'NotReadableError'));
    await drop(zone, broken);
    expect(messages()).toStrictEqual(['Error reading file']);
    expect(accepted()).toBe('01');
    expect(shown(container)).toBe('Selected license file: first.hex');
  });

  it('the reading that completes last wins', async () => {
    const { container, zone, accepted } = setup();
    const slow = file('slow.hex');
    const slow_text = deferred();
    slow.text = () => slow_text.promise;
    await drop(zone, slow);
    await drop(zone, file('fast.hex', 'ff'));
    expect(accepted()).toBe('ff');
    slow_text.resolve('00');
    await settle();
    expect(accepted()).toBe('00');
    expect(shown(container)).toBe('Selected license file: slow.hex');
  });
});

describe('drags and drops around the zone', () => {
  it('a file dropped outside the zone is neither opened nor taken', async () => {
    const { accepted } = setup();
    const kept = await drop(document.body, file('x.hex'));
    expect(kept).toBe(false); // the web view's own handling is prevented
    expect(accepted()).toBeNull();
    expect(messages()).toStrictEqual([]);
  });

  it('dragged text is ignored on the zone too', async () => {
    const { zone, accepted } = setup();
    fireEvent.drop(zone, { dataTransfer: { types: ['text/plain'], items: [{ kind: 'string' }] } });
    await settle();
    expect(accepted()).toBeNull();
    expect(messages()).toStrictEqual([]);
  });

  it.each([
    ['files over the zone', 'copy', 'zone', ['Files']],
    ['files outside the zone', 'none', 'body', ['Files']],
    ['text over the zone', 'none', 'zone', ['text/plain']],
  ])('%s are offered as %s', (_, effect, where, types) => {
    const { zone } = setup();
    const dataTransfer = { types, dropEffect: 'move' };
    fireEvent.dragOver(where === 'zone' ? zone : document.body, { dataTransfer });
    expect(dataTransfer.dropEffect).toBe(effect);
  });
});

describe('the file chooser', () => {
  it.each([
    ['the zone', ({ zone }) => zone],
    ['the Choose License File button', () => screen.getByRole('button', { name: 'Choose License File' })],
    ['a caption', () => screen.getByText('Drag and drop here')],
  ])('a press on %s opens it once', async (_, target) => {
    const view = setup();
    await fireEvent.click(target(view));
    expect(view.chooser).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['Space', true, ' '],
    ['Enter', true, 'Enter'],
    ['A', false, 'a'],
  ])('the %s key on the focused zone opens it: %s', async (_, opens, key) => {
    const { zone, chooser } = setup();
    const kept = await fireEvent.keyDown(zone, { key });
    expect(chooser).toHaveBeenCalledTimes(opens ? 1 : 0);
    expect(kept).toBe(!opens);
  });

  it('a key on a button inside the zone is left to the button', async () => {
    const { chooser } = setup();
    await fireEvent.keyDown(screen.getByRole('button', { name: 'Choose License File' }), { key: 'Enter' });
    expect(chooser).not.toHaveBeenCalled();
  });

  it('takes a chosen .hex file', async () => {
    const { container, input, accepted } = setup();
    await fireEvent.change(input, { target: { files: [file('chosen.hex', '42')] } });
    await settle();
    expect(messages()).toStrictEqual([]);
    expect(accepted()).toBe('42');
    expect(shown(container)).toBe('Selected license file: chosen.hex');
  });

  // Desktop clutter is left out of drops only: a file picked in the chooser was picked.
  it.each([
    ['Thumbs.db', [file('Thumbs.db')]],
    ['.DS_Store', [file('.DS_Store')]],
    ['Thumbs.db beside a .hex file', [file('Thumbs.db'), file('chosen.hex', '42')]],
  ])('takes a chosen %s as chosen, and so rejects it by its type', async (_, files) => {
    const { input, accepted } = setup();
    await fireEvent.change(input, { target: { files } });
    await settle();
    expect(messages()).toStrictEqual(['Invalid file type']);
    expect(accepted()).toBeNull();
  });

  it('rejects a chosen file of another type', async () => {
    const { input, accepted } = setup();
    await fireEvent.change(input, { target: { files: [file('license.txt')] } });
    await settle();
    expect(messages()).toStrictEqual(['Invalid file type']);
    expect(accepted()).toBeNull();
  });

  it('a cancelled choice changes nothing', async () => {
    const { input, accepted } = setup();
    await fireEvent.change(input, { target: { files: [] } });
    await settle();
    expect(messages()).toStrictEqual([]);
    expect(accepted()).toBeNull();
  });

  it('forgets the last choice before opening, so the same file counts again', async () => {
    const { zone, input, chooser } = setup();
    let value_at_open;
    chooser.mockImplementation(() => (value_at_open = input.value));
    Object.defineProperty(input, 'value', { value: 'C:\\fakepath\\x.hex', writable: true });
    await fireEvent.click(zone);
    expect(value_at_open).toBe('');
  });

  it('is a hidden single-file input for .hex files, out of the tab order', () => {
    const { input } = setup();
    expect([input.accept, input.multiple, input.tabIndex, input.hidden, input.autocomplete]).toStrictEqual([
      '.hex',
      false,
      -1,
      true,
      'off',
    ]);
  });
});

describe('clear', () => {
  it('gives the keyboard focus to the zone, as its button goes', async () => {
    const { zone } = setup();
    await drop(zone, file('a.hex', '01'));
    const clear = screen.getByRole('button', { name: 'Clear' });
    clear.focus();
    await fireEvent.click(clear);
    await settle();
    expect(clear.isConnected).toBe(false);
    expect(document.activeElement).toBe(zone);
  });

  it('drops the choice without opening the chooser', async () => {
    const { zone, accepted, chooser } = setup();
    await drop(zone, file('a.hex'));
    await fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(chooser).not.toHaveBeenCalled();
    expect(accepted()).toBeNull();
    expect(screen.getByRole('button', { name: 'Choose License File' })).toBeTruthy();
  });

  it('is disabled while disable is set, and a press on it does not open the chooser', async () => {
    const { zone, chooser } = setup({ disable: true });
    await drop(zone, file('a.hex', '01'));
    const clear = screen.getByRole('button', { name: 'Clear' });
    expect(clear.disabled).toBe(true);
    // Browsers deliver no click to a disabled button itself, but may to the zone around it.
    await fireEvent.click(clear);
    expect(chooser).not.toHaveBeenCalled();
  });

  it('while disabled a new file still replaces the choice', async () => {
    const { zone, accepted } = setup({ disable: true });
    await drop(zone, file('a.hex', '01'));
    await drop(zone, file('b.hex', '02'));
    expect(accepted()).toBe('02');
  });
});
