// Restoring a backup from the page: the history's Restore and the notice of an
// interrupted Program run this one flow.
import * as host from './host.js';
import { say, sleep } from './say.js';

// One formatter for every time the page shows (made at the first), with the fields of
// toLocaleString(): that builds a formatter of its own at each call, and a page left open
// grew its web process by about 70 MB every 100 Programs with the history's entries
// listed again and again.
let time_format = null;

// A journal time in local time; the text itself when it is not a time.
export function local_time(time) {
  const date = new Date(time);
  if (Number.isNaN(date.getTime())) return String(time);
  time_format ??= new Intl.DateTimeFormat(undefined, {
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: 'numeric',
    minute: 'numeric',
    second: 'numeric',
  });
  return time_format.format(date);
}

const restore_error = (message) => `Error restoring license:\nError: ${message}`;

// Asks whether to restore `backup` into the board, and if so restores it as a Program
// runs: counted in `operations` from the answer on, the message, one second, then
// onrestored() (the list's refresh) and the end. onstart() runs once the user agreed.
// Answers whether it restored.
export async function restore({ fpga_serial, backup, uvix_serial, time, operations, onstart, onrestored }) {
  let accepted = false;
  try {
    accepted = (await host.confirm(`Restore the license of UVIX ${uvix_serial} from ${local_time(time)}?`)) === true;
  } catch {
    // A box that cannot be shown answers nothing: nothing is restored.
  }
  if (!accepted) return false;
  const end = operations.begin();
  try {
    onstart?.();
    await say(
      host.restore_license(fpga_serial, backup),
      (answer) => (answer === '' ? 'License restored successfully' : restore_error(answer)),
      restore_error,
    );
    await sleep(1000);
    onrestored?.();
  } finally {
    end();
  }
  return true;
}
