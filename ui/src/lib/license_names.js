// Which board a licence file is for, from the file's name. A name names a board when one
// of its parts (the name without ".hex", split at every character that is not a letter
// or a digit) equals the board's UVIX serial, compared without regard to case:
// license_1A2B.hex, 1a2b.hex and UVIX-1A2B_v2.hex name 1A2B; license_1A2B3.hex and
// 1A2B.txt do not. uvix-license applies the same rule (libuvix, license_names.h); both
// are held to the cases of tests/data/license_file_names.json.

const ascii_upper = (text) => text.replace(/[a-z]/g, (c) => c.toUpperCase());

// The parts of a file's name (its last path component), empty ones left out; none when
// the name does not end in ".hex" (any case).
export function license_name_parts(file_name) {
  const name = String(file_name).split('/').pop();
  if (!/\.hex$/i.test(name)) return [];
  return name
    .slice(0, -4)
    .split(/[^\p{L}\p{N}]/u)
    .filter((part) => part !== '');
}

// Whether the file's name names the board of this UVIX serial; an empty serial never.
export function names_board(file_name, uvix_serial) {
  if (typeof uvix_serial !== 'string' || uvix_serial === '') return false;
  const serial = ascii_upper(uvix_serial);
  return license_name_parts(file_name).some((part) => ascii_upper(part) === serial);
}

// The known boards (not "Unknown") among `boards` that the file's name names.
export const boards_named = (file_name, boards) =>
  boards.filter((info) => info.uvix_type !== 'Unknown' && names_board(file_name, info.uvix_serial));

// Files matched to the known boards. Nothing is guessed: a board named by two files gets
// neither, a file that names two boards is given to neither. `name(file)` gives a file's
// name. Answers { boards: [{ info, files }], unmatched, names_several }.
export function plan_licenses(boards, files, name = (file) => file) {
  const plan = {
    boards: boards.filter((info) => info.uvix_type !== 'Unknown').map((info) => ({ info, files: [] })),
    unmatched: [],
    names_several: [],
  };
  for (const file of files) {
    const named = plan.boards.filter((board) => names_board(name(file), board.info.uvix_serial));
    if (named.length === 0) plan.unmatched.push(file);
    else if (named.length > 1) plan.names_several.push(file);
    else named[0].files.push(file);
  }
  return plan;
}
