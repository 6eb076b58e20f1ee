// The component tests' one stand-in for src/lib/host.js: every call of the host a vi.fn().
// A test file takes it with
//   vi.mock('../src/lib/host.js', () => import('./host-mock.js'));
// and gives each call the answers it needs; vi.resetAllMocks() brings these back.
import { vi } from 'vitest';

export const call = vi.fn();
export const app_version = vi.fn();
export const os_arch = vi.fn();
export const os_platform = vi.fn();
export const os_version = vi.fn();
export const download_dir = vi.fn();
export const write_text_file = vi.fn();
export const message = vi.fn();
export const confirm = vi.fn();
export const confirm_program = vi.fn();
export const choose_license_folder = vi.fn();
export const export_history = vi.fn();
export const device_list = vi.fn();
export const frontpanel_status = vi.fn();
export const upload_license = vi.fn();
export const upload_license_if_different = vi.fn();
export const read_license = vi.fn();
export const license_history = vi.fn();
export const restore_license = vi.fn();
export const interrupted_operations = vi.fn();
// Subscribing answers the function that ends the subscription.
export const on = vi.fn(() => () => {});
