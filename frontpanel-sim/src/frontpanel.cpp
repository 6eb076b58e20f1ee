// The exported FrontPanel C calls, each a thin forward to the process's simulator.
#include "uvix/frontpanel.h"

#include "simulator.h"

#define FP_EXPORT __attribute__((visibility("default")))

namespace {

fpsim::Simulator& simulator() {
  // Never destroyed: threads the application abandons at exit may still be inside a call.
  static auto* instance = new fpsim::Simulator(fpsim::config_from_environment());
  return *instance;
}

// No exception may cross into C callers; a failed allocation answers as a failed call.
template <class R, class F>
R with_handle(okFrontPanel_HANDLE hnd, R on_failure, F&& call) noexcept {
  if (!hnd) return on_failure;
  try {
    return call(simulator(), *static_cast<fpsim::Handle*>(hnd));
  } catch (...) {
    return on_failure;
  }
}

}  // namespace

extern "C" {

FP_EXPORT okFrontPanel_HANDLE okFrontPanel_Construct(void) {
  try {
    return simulator().construct();
  } catch (...) {
    return nullptr;
  }
}

FP_EXPORT void okFrontPanel_Destruct(okFrontPanel_HANDLE hnd) {
  if (hnd) simulator().destruct(static_cast<fpsim::Handle*>(hnd));
}

FP_EXPORT int okFrontPanel_GetDeviceCount(okFrontPanel_HANDLE hnd) {
  return with_handle(hnd, 0, [](auto& sim, auto& h) { return sim.device_count(h); });
}

FP_EXPORT int okFrontPanel_GetDeviceListModel(okFrontPanel_HANDLE hnd, int num) {
  return with_handle(hnd, 0, [=](auto& sim, auto& h) { return sim.device_list_model(h, num); });
}

FP_EXPORT void okFrontPanel_GetDeviceListSerial(okFrontPanel_HANDLE hnd, int num, char* buf) {
  with_handle(hnd, 0, [=](auto& sim, auto& h) {
    sim.device_list_serial(h, num, buf);
    return 0;
  });
}

FP_EXPORT int okFrontPanel_OpenBySerial(okFrontPanel_HANDLE hnd, const char* serial) {
  return with_handle(hnd, fpsim::result_failed, [=](auto& sim, auto& h) { return sim.open_by_serial(h, serial); });
}

FP_EXPORT int okFrontPanel_ResetFPGA(okFrontPanel_HANDLE hnd) {
  return with_handle(hnd, fpsim::result_failed, [](auto& sim, auto& h) { return sim.reset_fpga(h); });
}

FP_EXPORT int okFrontPanel_ConfigureFPGA(okFrontPanel_HANDLE hnd, const char* path) {
  return with_handle(hnd, fpsim::result_failed, [=](auto& sim, auto& h) { return sim.configure_fpga(h, path); });
}

FP_EXPORT int okFrontPanel_IsFrontPanelEnabled(okFrontPanel_HANDLE hnd) {
  return with_handle(hnd, 0, [](auto& sim, auto& h) { return sim.is_frontpanel_enabled(h); });
}

FP_EXPORT int okFrontPanel_SetWireInValue(okFrontPanel_HANDLE hnd, int ep, unsigned long val, unsigned long mask) {
  return with_handle(hnd, fpsim::result_failed,
                     [=](auto& sim, auto& h) { return sim.set_wire_in_value(h, ep, val, mask); });
}

FP_EXPORT int okFrontPanel_UpdateWireIns(okFrontPanel_HANDLE hnd) {
  return with_handle(hnd, fpsim::result_failed, [](auto& sim, auto& h) { return sim.update_wire_ins(h); });
}

FP_EXPORT int okFrontPanel_UpdateWireOuts(okFrontPanel_HANDLE hnd) {
  return with_handle(hnd, fpsim::result_failed, [](auto& sim, auto& h) { return sim.update_wire_outs(h); });
}

FP_EXPORT unsigned long okFrontPanel_GetWireOutValue(okFrontPanel_HANDLE hnd, int ep) {
  return with_handle(hnd, 0UL, [=](auto& sim, auto& h) { return sim.wire_out_value(h, ep); });
}

FP_EXPORT int okFrontPanel_ActivateTriggerIn(okFrontPanel_HANDLE hnd, int ep, int bit) {
  return with_handle(hnd, fpsim::result_failed, [=](auto& sim, auto& h) { return sim.activate_trigger_in(h, ep, bit); });
}

FP_EXPORT long okFrontPanel_WriteToPipeIn(okFrontPanel_HANDLE hnd, int ep, long length, const unsigned char* data) {
  return with_handle(hnd, long{fpsim::result_failed},
                     [=](auto& sim, auto& h) { return sim.write_to_pipe_in(h, ep, length, data); });
}

FP_EXPORT long okFrontPanel_WriteToBlockPipeIn(okFrontPanel_HANDLE hnd, int ep, int block_size, long length,
                                               const unsigned char* data) {
  return with_handle(hnd, long{fpsim::result_failed},
                     [=](auto& sim, auto& h) { return sim.write_to_block_pipe_in(h, ep, block_size, length, data); });
}

FP_EXPORT long okFrontPanel_ReadFromPipeOut(okFrontPanel_HANDLE hnd, int ep, long length, unsigned char* data) {
  return with_handle(hnd, long{fpsim::result_failed},
                     [=](auto& sim, auto& h) { return sim.read_from_pipe_out(h, ep, length, data); });
}

FP_EXPORT long okFrontPanel_ReadFromBlockPipeOut(okFrontPanel_HANDLE hnd, int ep, int block_size, long length,
                                                 unsigned char* data) {
  return with_handle(hnd, long{fpsim::result_failed},
                     [=](auto& sim, auto& h) { return sim.read_from_block_pipe_out(h, ep, block_size, length, data); });
}

}  // extern "C"
