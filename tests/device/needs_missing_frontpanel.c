/* Two small libraries for the FrontPanel loader's tests. With VANISHING: a library that is
   nowhere to be found at run time. Without: a libokFrontPanel.so that needs it. */
#ifdef VANISHING
int vanishing_value(void) { return 1; }
#else
int vanishing_value(void);
void* okFrontPanel_Construct(void) { return vanishing_value() ? (void*)0 : (void*)0; }
#endif
