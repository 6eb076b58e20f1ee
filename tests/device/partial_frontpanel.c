/* A libokFrontPanel.so that has only some of the FrontPanel calls: the programs must
   refuse it as a whole rather than fail at the first call it lacks. */
void* okFrontPanel_Construct(void) { return 0; }
void okFrontPanel_Destruct(void* hnd) { (void)hnd; }
int okFrontPanel_GetDeviceCount(void* hnd) {
    (void)hnd;
    return 0;
}
