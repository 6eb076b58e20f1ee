import { describe, expect, it } from 'vitest';
import { boards_named, names_board, plan_licenses } from '../src/lib/license_names.js';
import table from '../../tests/data/license_file_names.json';

// The same cases as the device layer's tests: the page and uvix-license answer alike.

const listed = (serials) =>
  serials.map((uvix_serial, n) => ({
    uvix_type: uvix_serial === '' ? 'Unknown' : 'UVIX One',
    fpga_serial: `FPGA${n + 1}`,
    uvix_serial,
  }));

describe('the licence-name rule', () => {
  it.each(table.names.map((c) => [c.file, c]))('%s', (file, c) => {
    const boards = listed(c.boards);
    expect(boards_named(file, boards).map((info) => info.uvix_serial)).toEqual(c.named);
    for (const info of boards) expect(names_board(file, info.uvix_serial)).toBe(c.named.includes(info.uvix_serial));
  });

  it.each(table.plans.map((c) => [c.about, c]))('plan: %s', (about, c) => {
    const plan = plan_licenses(listed(c.boards), c.files);
    const matched = {};
    const several = {};
    const no_file = [];
    for (const { info, files } of plan.boards) {
      if (files.length === 1) matched[info.uvix_serial] = files[0];
      if (files.length > 1) several[info.uvix_serial] = files;
      if (files.length === 0) no_file.push(info.uvix_serial);
    }
    expect(matched).toEqual(c.matched);
    expect(several).toEqual(c.several);
    expect(no_file).toEqual(c.no_file);
    expect(plan.unmatched).toEqual(c.unmatched);
    expect(plan.names_several).toEqual(c.names_several);
  });

  it('looks at the last path component and skips Unknown records', () => {
    expect(names_board('folder/license_1A2B.hex', '1A2B')).toBe(true);
    expect(names_board('1A2B/license.hex', '1A2B')).toBe(false);
    const unknown = [{ uvix_type: 'Unknown', fpga_serial: 'DEAD', uvix_serial: '1A2B' }];
    expect(boards_named('license_1A2B.hex', unknown)).toEqual([]);
  });
});
