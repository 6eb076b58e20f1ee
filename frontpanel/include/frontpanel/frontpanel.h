// The FrontPanel C calls the device layer uses, declared to match the vendor's public
// C interface of libokFrontPanel.so, so the vendor's library and the simulator are
// interchangeable at run time: an opaque handle, wire values as unsigned long, pipe
// lengths and counts as long, int error codes with 0 meaning success.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void* okFrontPanel_HANDLE;

okFrontPanel_HANDLE okFrontPanel_Construct(void);
void okFrontPanel_Destruct(okFrontPanel_HANDLE hnd);

int okFrontPanel_GetDeviceCount(okFrontPanel_HANDLE hnd);
int okFrontPanel_GetDeviceListModel(okFrontPanel_HANDLE hnd, int num);
void okFrontPanel_GetDeviceListSerial(okFrontPanel_HANDLE hnd, int num, char* buf);
int okFrontPanel_OpenBySerial(okFrontPanel_HANDLE hnd, const char* serial);

int okFrontPanel_ResetFPGA(okFrontPanel_HANDLE hnd);
int okFrontPanel_ConfigureFPGA(okFrontPanel_HANDLE hnd, const char* path);
int okFrontPanel_IsFrontPanelEnabled(okFrontPanel_HANDLE hnd);

int okFrontPanel_SetWireInValue(okFrontPanel_HANDLE hnd, int ep, unsigned long val, unsigned long mask);
int okFrontPanel_UpdateWireIns(okFrontPanel_HANDLE hnd);
int okFrontPanel_UpdateWireOuts(okFrontPanel_HANDLE hnd);
unsigned long okFrontPanel_GetWireOutValue(okFrontPanel_HANDLE hnd, int ep);
int okFrontPanel_ActivateTriggerIn(okFrontPanel_HANDLE hnd, int ep, int bit);

long okFrontPanel_WriteToPipeIn(okFrontPanel_HANDLE hnd, int ep, long length, const unsigned char* data);
long okFrontPanel_WriteToBlockPipeIn(okFrontPanel_HANDLE hnd, int ep, int block_size, long length,
                                     const unsigned char* data);
long okFrontPanel_ReadFromPipeOut(okFrontPanel_HANDLE hnd, int ep, long length, unsigned char* data);
long okFrontPanel_ReadFromBlockPipeOut(okFrontPanel_HANDLE hnd, int ep, int block_size, long length,
                                       unsigned char* data);

#ifdef __cplusplus
}
#endif
