/* The runtime's own options: only the first argument is looked at, and only when it
   begins with "--appimage-"; everything else goes to the application. */
#ifndef APPIMAGE_OPTIONS_H
#define APPIMAGE_OPTIONS_H

#ifdef __cplusplus
extern "C" {
#endif

enum runtime_action {
    RUNTIME_RUN,             /* mount the image and run AppRun */
    RUNTIME_EXTRACT_AND_RUN, /* extract into a temporary folder and run AppRun there */
    RUNTIME_EXTRACT,         /* extract into ./squashfs-root, the paths matching pattern or all */
    RUNTIME_OFFSET,          /* print where the image begins in the file */
    RUNTIME_HELP,
    RUNTIME_VERSION,
    RUNTIME_UNKNOWN_OPTION, /* unknown names the option */
};

struct runtime_options {
    enum runtime_action action;
    const char* pattern; /* RUNTIME_EXTRACT: NULL for everything */
    const char* unknown;
    int app_argc; /* the arguments AppRun gets (after its own name) */
    char** app_argv;
};

/* extract_and_run_env: the value of APPIMAGE_EXTRACT_AND_RUN (NULL when unset); "1"
   turns a plain run into an extracted one. */
void runtime_parse_options(int argc, char** argv, const char* extract_and_run_env, struct runtime_options* out);

#ifdef __cplusplus
}
#endif

#endif
