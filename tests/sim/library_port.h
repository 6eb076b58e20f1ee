// One handle of the shared library, with the calls that mcu.h expects.
#pragma once

#include <frontpanel/frontpanel.h>

#include <string>

namespace simtest {

class LibraryPort {
public:
    LibraryPort() : h_(okFrontPanel_Construct()) {}
    ~LibraryPort() { okFrontPanel_Destruct(h_); }
    LibraryPort(const LibraryPort&) = delete;
    LibraryPort& operator=(const LibraryPort&) = delete;

    okFrontPanel_HANDLE handle() const { return h_; }

    int open(const std::string& serial) { return okFrontPanel_OpenBySerial(h_, serial.c_str()); }
    int configure(const std::string& path) { return okFrontPanel_ConfigureFPGA(h_, path.c_str()); }
    int frontpanel_enabled() { return okFrontPanel_IsFrontPanelEnabled(h_); }
    int set_wire_in(int ep, unsigned long value, unsigned long mask) {
        return okFrontPanel_SetWireInValue(h_, ep, value, mask);
    }
    int update_wire_ins() { return okFrontPanel_UpdateWireIns(h_); }
    int update_wire_outs() { return okFrontPanel_UpdateWireOuts(h_); }
    unsigned long wire_out(int ep) { return okFrontPanel_GetWireOutValue(h_, ep); }
    int trigger(int ep, int bit) { return okFrontPanel_ActivateTriggerIn(h_, ep, bit); }
    long pipe_in(int ep, long length, const unsigned char* data) {
        return okFrontPanel_WriteToPipeIn(h_, ep, length, data);
    }
    long block_pipe_in(int ep, int block, long length, const unsigned char* data) {
        return okFrontPanel_WriteToBlockPipeIn(h_, ep, block, length, data);
    }
    long pipe_out(int ep, long length, unsigned char* data) {
        return okFrontPanel_ReadFromPipeOut(h_, ep, length, data);
    }

private:
    okFrontPanel_HANDLE h_;
};

}  // namespace simtest
