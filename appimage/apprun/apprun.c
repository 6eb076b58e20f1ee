/* AppRun: what the AppImage's runtime starts inside the mounted (or extracted) AppDir.
   It checks that the host's C and C++ libraries are new enough for what the AppImage
   holds (the floor written at $APPDIR/host-floor by the build), points GLib, GIO, GTK
   and gdk-pixbuf at the AppDir's modules, schemas and data, and starts the window, or
   uvix-license when the AppImage is reached through a link of that name or its first
   argument is "uvix-license". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "elf_reader.h"

#define MULTIARCH "x86_64-linux-gnu"

static const char* const library_folders[] = {
    "/lib/" MULTIARCH, "/usr/lib/" MULTIARCH, "/lib64", "/usr/lib64", "/usr/lib", "/lib",
};

/* The host's copy of a library as the dynamic loader would find it, roughly: the
   folders of LD_LIBRARY_PATH, then the usual system folders. -1 when there is none. */
static int open_host_library(const char* soname) {
    char path[PATH_MAX];
    const char* env = getenv("LD_LIBRARY_PATH");
    if (env) {
        char dirs[PATH_MAX * 4];
        snprintf(dirs, sizeof dirs, "%s", env);
        for (char *save = NULL, *d = strtok_r(dirs, ":", &save); d; d = strtok_r(NULL, ":", &save)) {
            snprintf(path, sizeof path, "%s/%s", d, soname);
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) return fd;
        }
    }
    for (size_t i = 0; i < sizeof library_folders / sizeof *library_folders; i++) {
        snprintf(path, sizeof path, "%s/%s", library_folders[i], soname);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return fd;
    }
    return -1;
}

/* Reads the floor (lines "SONAME VERSION", # comments) and checks every line against
   the host. On the first miss prints one line naming what is missing and the whole
   floor, and answers 0. */
static int host_meets_floor(const char* appdir) {
    char path[PATH_MAX], line[256], floor[1024] = "";
    snprintf(path, sizeof path, "%s/host-floor", appdir);
    FILE* f = fopen(path, "re");
    if (!f) return 1; /* nothing stated, nothing to check */
    char missing[512] = "";
    while (fgets(line, sizeof line, f)) {
        char soname[128], version[128];
        if (line[0] == '#' || sscanf(line, "%127s %127s", soname, version) != 2) continue;
        size_t used = strlen(floor);
        snprintf(floor + used, sizeof floor - used, "%s%s in %s", used ? ", " : "", version, soname);
        if (*missing) continue;
        int fd = open_host_library(soname);
        if (fd < 0) {
            snprintf(missing, sizeof missing, "this system has no %s", soname);
            continue;
        }
        if (elf_defines_version(fd, version) != 1)
            snprintf(missing, sizeof missing, "this system's %s lacks %s", soname, version);
        close(fd);
    }
    fclose(f);
    if (!*missing) return 1;
    fprintf(stderr, "velkor-license-updater: %s; this AppImage needs %s (Ubuntu 22.04, Debian 12 or newer)\n", missing,
            floor);
    return 0;
}

static void set_in(const char* name, const char* appdir, const char* relative) {
    char value[PATH_MAX];
    snprintf(value, sizeof value, "%s/%s", appdir, relative);
    setenv(name, value, 1);
}

static void prepend(const char* name, const char* appdir, const char* relative, const char* fallback) {
    const char* old = getenv(name);
    if (!old || !*old) old = fallback;
    size_t size = strlen(appdir) + strlen(relative) + strlen(old) + 3;
    char* value = malloc(size);
    if (!value) return;
    snprintf(value, size, "%s/%s:%s", appdir, relative, old);
    setenv(name, value, 1);
    free(value);
}

static const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int main(int argc, char** argv) {
    char self[PATH_MAX];
    const char* appdir = getenv("APPDIR");
    if (!appdir || !*appdir) {
        /* Started by hand in an extracted AppDir (squashfs-root/AppRun). */
        if (!realpath("/proc/self/exe", self)) {
            perror("AppRun: /proc/self/exe");
            return 127;
        }
        *strrchr(self, '/') = '\0';
        setenv("APPDIR", self, 1);
        appdir = getenv("APPDIR");
    }
    if (!host_meets_floor(appdir)) return 127;

    set_in("GSETTINGS_SCHEMA_DIR", appdir, "usr/share/glib-2.0/schemas");
    set_in("GIO_MODULE_DIR", appdir, "usr/lib/" MULTIARCH "/gio/modules");
    set_in("GDK_PIXBUF_MODULE_FILE", appdir, "usr/lib/" MULTIARCH "/gdk-pixbuf-2.0/2.10.0/loaders.cache");
    set_in("GTK_IM_MODULE_FILE", appdir, "usr/lib/" MULTIARCH "/gtk-3.0/3.0.0/immodules.cache");
    set_in("GTK_EXE_PREFIX", appdir, "usr");
    set_in("GTK_DATA_PREFIX", appdir, "usr");
    prepend("XDG_DATA_DIRS", appdir, "usr/share", "/usr/local/share:/usr/share");

    const char* argv0 = getenv("ARGV0");
    int first = 1;
    const char* program = "velkor-license-updater";
    if (strcmp(base_name(argv0 ? argv0 : argv[0]), "uvix-license") == 0) {
        program = "uvix-license";
    } else if (argc > 1 && strcmp(argv[1], "uvix-license") == 0) {
        program = "uvix-license";
        first = 2;
    }
    char exe[PATH_MAX];
    snprintf(exe, sizeof exe, "%s/usr/bin/%s", appdir, program);
    if (strcmp(program, "velkor-license-updater") == 0) {
        /* The bundled WebKitGTK names its helper processes (and gdk-pixbuf's cache its
           loaders) by paths relative to the AppDir: the window runs there. It takes no
           file names from its arguments. */
        if (chdir(appdir) != 0) {
            fprintf(stderr, "AppRun: %s: %s\n", appdir, strerror(errno));
            return 127;
        }
    }
    char** args = calloc((size_t)argc + 1, sizeof *args);
    if (!args) return 127;
    args[0] = (char*)program;
    int n = 1;
    for (int i = first; i < argc; i++) args[n++] = argv[i];
    execv(exe, args);
    fprintf(stderr, "AppRun: cannot start %s: %s\n", exe, strerror(errno));
    return 127;
}
