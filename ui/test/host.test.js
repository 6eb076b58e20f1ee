import { afterEach, describe, expect, it, vi } from 'vitest';
import * as host from '../src/lib/host.js';
import { settle } from './helpers.js';

function install_handler(answer) {
  const postMessage = vi.fn(answer);
  globalThis.webkit = { messageHandlers: { velkor: { postMessage } } };
  return postMessage;
}

afterEach(() => {
  delete globalThis.webkit;
});

describe('host calls', () => {
  it.each([
    ['device_list', () => host.device_list(), { call: 'device_list' }],
    ['frontpanel_status', () => host.frontpanel_status(), { call: 'frontpanel_status' }],
    ['app_version', () => host.app_version(), { call: 'host.app_version' }],
    ['download_dir', () => host.download_dir(), { call: 'host.download_dir' }],
    [
      'upload_license',
      () => host.upload_license('00ff', 'SER1'),
      { call: 'upload_license', args: { license_hex: '00ff', fpga_serial: 'SER1' } },
    ],
    [
      'upload_license with the file name',
      () => host.upload_license('00ff', 'SER1', { license_name: 'a.hex' }),
      { call: 'upload_license', args: { license_hex: '00ff', fpga_serial: 'SER1', license_name: 'a.hex' } },
    ],
    [
      'upload_license forced into another board',
      () => host.upload_license('00ff', 'SER1', { license_name: 'a_1A2B.hex', forced_board: '1A2B' }),
      {
        call: 'upload_license',
        args: { license_hex: '00ff', fpga_serial: 'SER1', license_name: 'a_1A2B.hex', forced_board: '1A2B' },
      },
    ],
    // A plain Program is the call it always was: options without a value are left out.
    [
      'upload_license with options of no value',
      () => host.upload_license('00ff', 'SER1', { license_name: null, forced_board: undefined }),
      { call: 'upload_license', args: { license_hex: '00ff', fpga_serial: 'SER1' } },
    ],
    ['license_history of every board', () => host.license_history(), { call: 'license_history' }],
    [
      'license_history of one board',
      () => host.license_history('SER1'),
      { call: 'license_history', args: { fpga_serial: 'SER1' } },
    ],
    [
      'restore_license',
      () => host.restore_license('SER1', '1A2B-x.hex'),
      { call: 'restore_license', args: { fpga_serial: 'SER1', backup: '1A2B-x.hex' } },
    ],
    ['confirm', () => host.confirm('Restore?'), { call: 'host.confirm', args: { message: 'Restore?' } }],
    ['read_license', () => host.read_license('SER1'), { call: 'read_license', args: { fpga_serial: 'SER1' } }],
    [
      'write_text_file',
      () => host.write_text_file('/d/license_1.hex', 'ab'),
      { call: 'host.write_text_file', args: { path: '/d/license_1.hex', contents: 'ab' } },
    ],
  ])('%s posts its name and arguments and resolves with the answer', async (_, make, message) => {
    const post = install_handler(async () => 'answer');
    await expect(make()).resolves.toBe('answer');
    expect(post).toHaveBeenCalledTimes(1);
    expect(post.mock.calls[0][0]).toStrictEqual(message);
  });

  it.each([
    ['a text', 'command `x` not found'],
    ['an Error', new Error('command `x` not found')],
  ])('a rejection with %s becomes an Error carrying the text', async (_, reason) => {
    install_handler(() => Promise.reject(reason));
    const error = await host.call('x').catch((e) => e);
    expect(error).toBeInstanceOf(Error);
    expect(error.message).toBe('command `x` not found');
  });

  it('rejects when the page runs without the host', async () => {
    await expect(host.device_list()).rejects.toThrow(Error);
  });

  it('hands a message over without waiting and swallows a failing box', async () => {
    const box = install_handler(() => Promise.reject('no display'));
    expect(host.message('Hello')).toBeUndefined();
    expect(box).toHaveBeenCalledWith({ call: 'host.message', args: { message: 'Hello' } });
    // An unhandled rejection here would fail the run.
    await settle();
  });
});

describe('host events', () => {
  const raise = (detail) => window.dispatchEvent(new CustomEvent('velkor-event', { detail }));

  it('hands each handler the events of its type until it unsubscribes', () => {
    const progress = vi.fn();
    const changed = vi.fn();
    const off = host.on('progress', progress);
    const off_changed = host.on('devices-changed', changed);
    const event = { type: 'progress', fpga_serial: 'A1', step: 'writing', fraction: 0.5 };
    raise(event);
    raise({ type: 'devices-changed' });
    raise(null);
    expect(progress.mock.calls).toStrictEqual([[event]]);
    expect(changed).toHaveBeenCalledTimes(1);
    off();
    raise(event);
    expect(progress).toHaveBeenCalledTimes(1);
    off_changed();
  });
});
