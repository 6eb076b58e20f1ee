// The exported FrontPanel C calls, each a thin forward to a simulator.
#include <frontpanel/frontpanel.h>

#include "simulator.h"

#include <memory>
#include <mutex>

#define FP_EXPORT __attribute__((visibility("default")))

namespace {

// What an okFrontPanel_HANDLE points to. A handle keeps the boards it was constructed
// with, even when the config changes while it lives.
struct Session {
    std::shared_ptr<fpsim::Simulator> simulator;
    fpsim::Handle* handle;
};

// The simulator of the config that FRONTPANEL_SIM_CONFIG names now: the config is read
// at each Construct, and a changed text brings a new set of boards.
std::shared_ptr<fpsim::Simulator> current_simulator() {
    struct Current {
        std::mutex mutex;
        fpsim::ConfigSource source;
        std::shared_ptr<fpsim::Simulator> simulator;
    };
    // Never destroyed: threads the application abandons at exit may still be inside a call.
    static auto* current = new Current;
    auto source = fpsim::ConfigSource::from_environment();
    std::lock_guard lock(current->mutex);
    if (!current->simulator || source != current->source) {
        current->simulator = std::make_shared<fpsim::Simulator>(fpsim::load_config(source));
        current->source = std::move(source);
    }
    return current->simulator;
}

// No exception may cross into C callers; a failed allocation answers as a failed call.
template <class R, class F>
R forward(okFrontPanel_HANDLE hnd, R on_failure, F&& call) noexcept {
    if (!hnd) return on_failure;
    auto* session = static_cast<Session*>(hnd);
    try {
        return call(*session->simulator, *session->handle);
    } catch (...) {
        return on_failure;
    }
}

}  // namespace

extern "C" {

FP_EXPORT okFrontPanel_HANDLE okFrontPanel_Construct(void) {
    try {
        auto simulator = current_simulator();
        auto session = std::make_unique<Session>(Session{simulator, nullptr});
        session->handle = simulator->construct();
        return session.release();
    } catch (...) {
        return nullptr;
    }
}

FP_EXPORT void okFrontPanel_Destruct(okFrontPanel_HANDLE hnd) {
    if (!hnd) return;
    std::unique_ptr<Session> session(static_cast<Session*>(hnd));
    session->simulator->destruct(session->handle);
}

FP_EXPORT int okFrontPanel_GetDeviceCount(okFrontPanel_HANDLE hnd) {
    return forward(hnd, 0, [](auto& sim, auto& h) { return sim.device_count(h); });
}

FP_EXPORT int okFrontPanel_GetDeviceListModel(okFrontPanel_HANDLE hnd, int num) {
    return forward(hnd, 0, [=](auto& sim, auto& h) { return sim.device_list_model(h, num); });
}

FP_EXPORT void okFrontPanel_GetDeviceListSerial(okFrontPanel_HANDLE hnd, int num, char* buf) {
    forward(hnd, 0, [=](auto& sim, auto& h) {
        sim.device_list_serial(h, num, buf);
        return 0;
    });
}

FP_EXPORT int okFrontPanel_OpenBySerial(okFrontPanel_HANDLE hnd, const char* serial) {
    return forward(hnd, fpsim::result_failed, [=](auto& sim, auto& h) { return sim.open_by_serial(h, serial); });
}

FP_EXPORT int okFrontPanel_ResetFPGA(okFrontPanel_HANDLE hnd) {
    return forward(hnd, fpsim::result_failed, [](auto& sim, auto& h) { return sim.reset_fpga(h); });
}

FP_EXPORT int okFrontPanel_ConfigureFPGA(okFrontPanel_HANDLE hnd, const char* path) {
    return forward(hnd, fpsim::result_failed, [=](auto& sim, auto& h) { return sim.configure_fpga(h, path); });
}

FP_EXPORT int okFrontPanel_IsFrontPanelEnabled(okFrontPanel_HANDLE hnd) {
    return forward(hnd, 0, [](auto& sim, auto& h) { return sim.is_frontpanel_enabled(h); });
}

FP_EXPORT int okFrontPanel_SetWireInValue(okFrontPanel_HANDLE hnd, int ep, unsigned long val, unsigned long mask) {
    return forward(hnd, fpsim::result_failed,
                   [=](auto& sim, auto& h) { return sim.set_wire_in_value(h, ep, val, mask); });
}

FP_EXPORT int okFrontPanel_UpdateWireIns(okFrontPanel_HANDLE hnd) {
    return forward(hnd, fpsim::result_failed, [](auto& sim, auto& h) { return sim.update_wire_ins(h); });
}

FP_EXPORT int okFrontPanel_UpdateWireOuts(okFrontPanel_HANDLE hnd) {
    return forward(hnd, fpsim::result_failed, [](auto& sim, auto& h) { return sim.update_wire_outs(h); });
}

FP_EXPORT unsigned long okFrontPanel_GetWireOutValue(okFrontPanel_HANDLE hnd, int ep) {
    return forward(hnd, 0UL, [=](auto& sim, auto& h) { return sim.wire_out_value(h, ep); });
}

FP_EXPORT int okFrontPanel_ActivateTriggerIn(okFrontPanel_HANDLE hnd, int ep, int bit) {
    return forward(hnd, fpsim::result_failed, [=](auto& sim, auto& h) { return sim.activate_trigger_in(h, ep, bit); });
}

FP_EXPORT long okFrontPanel_WriteToPipeIn(okFrontPanel_HANDLE hnd, int ep, long length, const unsigned char* data) {
    return forward(hnd, long{fpsim::result_failed},
                   [=](auto& sim, auto& h) { return sim.write_to_pipe_in(h, ep, length, data); });
}

FP_EXPORT long okFrontPanel_WriteToBlockPipeIn(okFrontPanel_HANDLE hnd, int ep, int block_size, long length,
                                               const unsigned char* data) {
    return forward(hnd, long{fpsim::result_failed},
                   [=](auto& sim, auto& h) { return sim.write_to_block_pipe_in(h, ep, block_size, length, data); });
}

FP_EXPORT long okFrontPanel_ReadFromPipeOut(okFrontPanel_HANDLE hnd, int ep, long length, unsigned char* data) {
    return forward(hnd, long{fpsim::result_failed},
                   [=](auto& sim, auto& h) { return sim.read_from_pipe_out(h, ep, length, data); });
}

FP_EXPORT long okFrontPanel_ReadFromBlockPipeOut(okFrontPanel_HANDLE hnd, int ep, int block_size, long length,
                                                 unsigned char* data) {
    return forward(hnd, long{fpsim::result_failed},
                   [=](auto& sim, auto& h) { return sim.read_from_block_pipe_out(h, ep, block_size, length, data); });
}

}  // extern "C"
