// The page's only way to the host. Every call is one message to the `velkor` script
// message handler; the host answers it once, with a JSON value or a rejection text.

export async function call(name, args) {
  const handler = globalThis.webkit?.messageHandlers?.velkor;
  if (!handler) throw new Error('The application host is not available');
  try {
    return await handler.postMessage(args === undefined ? { call: name } : { call: name, args });
  } catch (error) {
    throw error instanceof Error ? error : new Error(String(error));
  }
}

export const app_version = () => call('host.app_version');
export const os_arch = () => call('host.os_arch');
export const os_platform = () => call('host.os_platform');
export const os_version = () => call('host.os_version');
export const download_dir = () => call('host.download_dir');
export const write_text_file = (path, contents) => call('host.write_text_file', { path, contents });

// Shows the text in the host's message box. Nothing waits for the box to be closed, and
// a box that cannot be shown has nothing left to report to.
export function message(text) {
  call('host.message', { message: text }).catch(() => {});
}

// Asks the question in the host's box with Cancel and Restore: true for Restore.
export const confirm = (text) => call('host.confirm', { message: text });
// Asks the question in the host's box with Cancel and Program: true for Program.
export const confirm_program = (text) => call('host.confirm_program', { message: text });

// The system's folder chooser: the chosen folder's .hex files (one level deep), as
// { folder, files: [{ name, text } or { name, error }] }; null when none was chosen.
export const choose_license_folder = () => call('host.choose_license_folder');
// The system's save dialog: the whole history as CSV into the file the user picks. The
// file's path once saved; null when nothing was chosen.
export const export_history = () => call('host.export_history');

export const device_list = () => call('device_list');
// Whether the FrontPanel library is loaded: { loaded: true, path } or { loaded: false,
// message, searched (where it was looked for, in order), help }.
export const frontpanel_status = () => call('frontpanel_status');
// Options, each left out of the call when null or missing: license_name, the licence
// file's name, goes to the history as the Program's source; forced_board is the UVIX
// serial that the file's name names while it is written into another board: the history
// says that the Program was forced.
export const upload_license = (license_hex, fpga_serial, { license_name, forced_board } = {}) =>
  call('upload_license', {
    license_hex,
    fpga_serial,
    ...(license_name == null ? {} : { license_name }),
    ...(forced_board == null ? {} : { forced_board }),
  });
// The same Program, except that a board that holds the licence already is left alone:
// { result: 'programmed' | 'unchanged' | 'failed', message } ('' unless it failed).
export const upload_license_if_different = (license_hex, fpga_serial, license_name) =>
  call('upload_license_if_different', {
    license_hex,
    fpga_serial,
    ...(license_name == null ? {} : { license_name }),
  });
export const read_license = (fpga_serial) => call('read_license', { fpga_serial });

// The history's entries, newest first: every board's, or those of one board.
export const license_history = (fpga_serial) =>
  call('license_history', fpga_serial === undefined ? undefined : { fpga_serial });
// Of each board whose last write did not finish, that history entry (its backup is the
// record the board held before it).
export const interrupted_operations = () => call('interrupted_operations');
export const restore_license = (fpga_serial, backup) => call('restore_license', { fpga_serial, backup });

// Events from the host (progress of an operation, boards plugged in or out): `handler`
// gets every event of `type` until the returned function is called. The host hands each
// event to the document-start script, which raises it on the window as a "velkor-event".
export function on(type, handler) {
  const listener = (event) => {
    if (event.detail?.type === type) handler(event.detail);
  };
  window.addEventListener('velkor-event', listener);
  return () => window.removeEventListener('velkor-event', listener);
}
