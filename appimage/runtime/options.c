#include "options.h"

#include <string.h>

void runtime_parse_options(int argc, char** argv, const char* extract_and_run_env, struct runtime_options* out) {
    memset(out, 0, sizeof *out);
    out->action = RUNTIME_RUN;
    out->app_argc = argc > 1 ? argc - 1 : 0;
    out->app_argv = argv + (argc > 0 ? 1 : 0);
    const char* first = argc > 1 ? argv[1] : NULL;
    if (first && strncmp(first, "--appimage-", strlen("--appimage-")) == 0) {
        if (strcmp(first, "--appimage-extract") == 0) {
            out->action = RUNTIME_EXTRACT;
            out->pattern = argc > 2 ? argv[2] : NULL;
        } else if (strcmp(first, "--appimage-extract-and-run") == 0) {
            out->action = RUNTIME_EXTRACT_AND_RUN;
            out->app_argc = argc - 2;
            out->app_argv = argv + 2;
        } else if (strcmp(first, "--appimage-offset") == 0) {
            out->action = RUNTIME_OFFSET;
        } else if (strcmp(first, "--appimage-help") == 0) {
            out->action = RUNTIME_HELP;
        } else if (strcmp(first, "--appimage-version") == 0) {
            out->action = RUNTIME_VERSION;
        } else {
            out->action = RUNTIME_UNKNOWN_OPTION;
            out->unknown = first;
        }
        return;
    }
    if (extract_and_run_env && strcmp(extract_and_run_env, "1") == 0) out->action = RUNTIME_EXTRACT_AND_RUN;
}
