// What Program and Download of one board do beyond their one call, and what each tells
// the user (shown in the message box). A rejected call reads like a message answer.
import * as host from './host.js';
import { result_of, say } from './say.js';

const upload_error = (message) =>
  [
    'Error uploading license:',
    '* Please make sure the license file is valid for the UVIX',
    'Contact our support if you believe this is a mistake',
    `Error: ${message}`,
  ].join('\n');

// Writes the licence text into the board; options as host.upload_license takes them.
export const program = (license_hex, fpga_serial, options) =>
  say(
    host.upload_license(license_hex, fpga_serial, options),
    (answer) => (answer === '' ? 'License upload successfully' : upload_error(answer)),
    upload_error,
  );

const is_license_record = (text) => typeof text === 'string' && /^[0-9a-f]{1056}$/.test(text);
const download_error = (message) => `Error downloading license:\nError: ${message}`;

// Reads the board's licence and saves it as license_<UVIX serial>.hex straight into the
// Downloads folder; an answer that is no licence record writes nothing.
export const download = (info) =>
  say(
    host.read_license(info.fpga_serial),
    (answer) => {
      if (answer === '') return 'No license found for this UVIX';
      return is_license_record(answer) ? save(info, answer) : download_error(answer);
    },
    download_error,
  );

const save = (info, record) =>
  result_of(
    (async () => {
      const path = (await host.download_dir()) + 'license_' + info.uvix_serial + '.hex';
      await host.write_text_file(path, record);
      return path;
    })(),
    (path) => 'License file downloaded to ' + path,
    (message) => `Error saving license file:\nError: ${message}`,
  );
