import { beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from '@testing-library/svelte';
import MainPage from '../src/MainPage.svelte';
import * as host from '../src/lib/host.js';
import { board, settle } from './helpers.js';

vi.mock('../src/lib/host.js', () => import('./host-mock.js'));

const missing = {
  loaded: false,
  message: 'The FrontPanel library (libokFrontPanel.so) is not installed.',
  searched: ['/usr/lib', "the system's library path"],
  help: 'Put the board vendor\'s libokFrontPanel.so in /usr/lib: see "Using it with real boards" in the README.',
};

const notice_lines = (container) =>
  [...container.querySelectorAll('.frontpanel_notice > div')].map((line) => line.textContent);

beforeEach(() => {
  vi.resetAllMocks();
  host.device_list.mockResolvedValue([]);
});

describe('FrontPanel notice', () => {
  it('says the library is missing, where it was looked for and what to do, above the no-device view', async () => {
    host.frontpanel_status.mockResolvedValue(missing);
    const { container } = render(MainPage);
    await settle();
    await settle();
    expect(notice_lines(container)).toStrictEqual([
      'The FrontPanel library (libokFrontPanel.so) is not installed.',
      "Looked in /usr/lib, then in the system's library path.",
      missing.help,
    ]);
    const step = container.querySelector('.step_devices');
    const notice = step.querySelector('.frontpanel_notice');
    const nodevice = step.querySelector('.nodevice');
    expect(notice.getAttribute('role')).toBe('alert');
    // The no-device view stays as it is, below the notice.
    expect(nodevice.textContent).toContain('No UVIX detected, please connect the UVIX to the computer and');
    expect(notice.compareDocumentPosition(nodevice) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(step.querySelector('h3').compareDocumentPosition(notice) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  it.each([
    ['the library is loaded', () => Promise.resolve({ loaded: true, path: '/usr/lib/libokFrontPanel.so' })],
    ['the call is rejected', () => Promise.reject(new Error('command frontpanel_status not found'))],
    ['the answer is not a status', () => Promise.resolve(null)],
  ])('shows nothing when %s', async (_, answer) => {
    host.frontpanel_status.mockImplementation(answer);
    host.device_list.mockResolvedValue([board()]);
    const { container } = render(MainPage);
    await settle();
    await settle();
    expect(container.querySelector('.frontpanel_notice')).toBeNull();
    expect(container.querySelector('.nodevice')).toBeNull();
  });
});
