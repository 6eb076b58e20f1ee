/* The AppImage's runtime: the ELF executable at the head of the file, followed by the
   squashfs image of the AppDir. It mounts the image with FUSE (or, without FUSE,
   extracts it) into $TMPDIR/.mount_<name><6 random characters>, runs the AppDir's
   AppRun there with APPIMAGE, APPDIR, ARGV0 and OWD set, and removes the mount once the
   program and every process that still uses the mount have ended. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* squashfuse's config.h states its own POSIX level. */
#undef _POSIX_C_SOURCE
#include <ll.h>

#include "elf_reader.h"
#include "extract.h"
#include "options.h"

#ifndef RUNTIME_VERSION_TEXT
#define RUNTIME_VERSION_TEXT "0"
#endif

static const char* program = "appimage";

static void usage(const char* self) {
    printf(
        "Usage: %s [ARGUMENT...]\n"
        "Runs the application inside this AppImage with the arguments given.\n"
        "\n"
        "The AppImage's own options (only as the first argument):\n"
        "  --appimage-extract [PATTERN]  write the files inside (or those whose path matches\n"
        "                                the shell pattern) into ./squashfs-root\n"
        "  --appimage-extract-and-run [ARGUMENT...]\n"
        "                                run extracted into a temporary folder, without FUSE\n"
        "                                (also APPIMAGE_EXTRACT_AND_RUN=1)\n"
        "  --appimage-offset             print where the file system image begins in the file\n"
        "  --appimage-help               print this help\n"
        "  --appimage-version            print the runtime's version\n",
        self);
}

/* The folder for the mount: TMPDIR when set and not empty, else /tmp (GLib's rule). */
static const char* temp_folder(void) {
    const char* t = getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

/* A FUSE mount can be tried: /dev/fuse opens as a character device, and a user that is
   not root has fusermount3 to mount with. */
static bool fuse_available(char* why, size_t size) {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        snprintf(why, size, "/dev/fuse: %s", strerror(errno));
        return false;
    }
    struct stat st;
    bool device = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
    close(fd);
    if (!device) {
        snprintf(why, size, "/dev/fuse is not a device");
        return false;
    }
    if (geteuid() == 0) return true;
    const char* path = getenv("PATH");
    char dirs[PATH_MAX * 4];
    snprintf(dirs, sizeof dirs, "%s:/bin:/usr/bin", path ? path : "");
    for (char *save = NULL, *dir = strtok_r(dirs, ":", &save); dir; dir = strtok_r(NULL, ":", &save)) {
        char candidate[PATH_MAX];
        snprintf(candidate, sizeof candidate, "%s/fusermount3", *dir ? dir : ".");
        if (access(candidate, X_OK) == 0) return true;
    }
    snprintf(why, size, "no fusermount3");
    return false;
}

/* Whether any process other than this one has its executable, working folder, root, a
   mapped file or an open file below folder. */
static bool folder_in_use(const char* folder) {
    size_t len = strlen(folder);
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool used = false;
    pid_t self = getpid();
    struct dirent* e;
    char path[PATH_MAX], link[PATH_MAX];
    while (!used && (e = readdir(proc))) {
        char* end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == self) continue;
        static const char* const links[] = {"exe", "cwd", "root"};
        for (size_t i = 0; !used && i < sizeof links / sizeof *links; i++) {
            snprintf(path, sizeof path, "/proc/%ld/%s", pid, links[i]);
            ssize_t n = readlink(path, link, sizeof link - 1);
            if (n >= (ssize_t)len && memcmp(link, folder, len) == 0 && (n == (ssize_t)len || link[len] == '/'))
                used = true;
        }
        snprintf(path, sizeof path, "/proc/%ld/maps", pid);
        FILE* maps = used ? NULL : fopen(path, "re");
        if (maps) {
            char line[PATH_MAX + 128];
            while (!used && fgets(line, sizeof line, maps)) {
                char* at = strstr(line, folder);
                if (at && (at[len] == '/' || at[len] == '\n')) used = true;
            }
            fclose(maps);
        }
        snprintf(path, sizeof path, "/proc/%ld/fd", pid);
        DIR* fds = used ? NULL : opendir(path);
        if (fds) {
            struct dirent* f;
            while (!used && (f = readdir(fds))) {
                char fdpath[PATH_MAX + 256];
                snprintf(fdpath, sizeof fdpath, "%s/%s", path, f->d_name);
                ssize_t n = readlink(fdpath, link, sizeof link - 1);
                if (n >= (ssize_t)len && memcmp(link, folder, len) == 0 && (n == (ssize_t)len || link[len] == '/'))
                    used = true;
            }
            closedir(fds);
        }
    }
    closedir(proc);
    return used;
}

static volatile sig_atomic_t child_pid;
static volatile sig_atomic_t signals_seen;

static void forward_signal(int sig) {
    signals_seen++;
    if (child_pid > 0) kill((pid_t)child_pid, sig);
}

/* Runs AppRun inside folder and waits for it, then for every process that still uses
   the folder. Answers the exit status to leave with. */
static int run_app(const char* folder, const char* appimage, const char* argv0, int argc, char** argv) {
    char apprun[PATH_MAX], cwd[PATH_MAX];
    snprintf(apprun, sizeof apprun, "%s/AppRun", folder);
    setenv("APPIMAGE", appimage, 1);
    setenv("APPDIR", folder, 1);
    setenv("ARGV0", argv0, 1);
    if (getcwd(cwd, sizeof cwd)) setenv("OWD", cwd, 1);
    unsetenv("APPIMAGE_EXTRACT_AND_RUN");

    /* Processes the program leaves behind become this one's children, so that they are
       reaped and waited for. */
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t forwarded, old;
    sigemptyset(&forwarded);
    sigaddset(&forwarded, SIGINT);
    sigaddset(&forwarded, SIGTERM);
    sigaddset(&forwarded, SIGHUP);
    sigaddset(&forwarded, SIGQUIT);
    sigprocmask(SIG_BLOCK, &forwarded, &old);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "%s: cannot start %s: %s\n", program, apprun, strerror(errno));
        return 1;
    }
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &old, NULL);
        char** args = calloc((size_t)argc + 2, sizeof *args);
        if (!args) _exit(127);
        args[0] = apprun;
        for (int i = 0; i < argc; i++) args[i + 1] = argv[i];
        execv(apprun, args);
        fprintf(stderr, "%s: cannot start %s: %s\n", program, apprun, strerror(errno));
        _exit(127);
    }
    child_pid = pid;
    struct sigaction sa = {.sa_handler = forward_signal};
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&forwarded, sig)) sigaction(sig, &sa, NULL);
    sigprocmask(SIG_SETMASK, &old, NULL);

    int status = 0, exit_status = 1;
    for (;;) {
        pid_t done = waitpid(-1, &status, 0);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) break;
        if (done == pid) {
            exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
    }
    child_pid = 0;
    /* The web processes and any other process that still has a file of the folder open
       keep it; a signal now stops the wait. */
    int seen = signals_seen;
    while (signals_seen == seen && folder_in_use(folder)) {
        while (waitpid(-1, NULL, WNOHANG) > 0) {
        }
        nanosleep(&(struct timespec){.tv_nsec = 50 * 1000 * 1000}, NULL);
    }
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
    return exit_status;
}

/* Reads the files that folder/.prefetch names (one path inside the image a line, the
   libraries the program loads), so that it finds them in the page cache instead of
   waiting for each page it touches (the pages stay cached: open_cached). */
static atomic_int prefetch_stop;

static void* prefetch(void* arg) {
    const char* folder = arg;
    char path[PATH_MAX * 2], line[PATH_MAX];
    snprintf(path, sizeof path, "%s/.prefetch", folder);
    FILE* list = fopen(path, "re");
    if (!list) return NULL;
    static char buf[1 << 20];
    while (!prefetch_stop && fgets(line, sizeof line, list)) {
        line[strcspn(line, "\n")] = '\0';
        if (!*line || strstr(line, "..")) continue;
        snprintf(path, sizeof path, "%s/%s", folder, line);
        int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        while (!prefetch_stop && read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
    }
    fclose(list);
    return NULL;
}

struct mount {
    sqfs_ll* ll;
    sqfs_ll_chan chan;
    pthread_t thread;
};

static void* serve(void* arg) {
    struct mount* m = arg;
    fuse_session_loop(m->chan.session);
    return NULL;
}

/* The image never changes: what the kernel has read of a file stays in its page cache
   when the file is opened again (by the web processes loading the same libraries). */
static void open_cached(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    fi->keep_cache = 1;
    sqfs_ll_op_open(req, ino, fi);
}

static bool mount_image(struct mount* m, const char* image, uint64_t offset, const char* folder) {
    m->ll = sqfs_ll_open(image, (size_t)offset);
    if (!m->ll) return false;
    int flags = fcntl(m->ll->fs.fd, F_GETFD);
    if (flags >= 0) fcntl(m->ll->fs.fd, F_SETFD, flags | FD_CLOEXEC);
    static struct fuse_lowlevel_ops ops = {
        .lookup = sqfs_ll_op_lookup,
        .forget = sqfs_ll_op_forget,
        .getattr = sqfs_ll_op_getattr,
        .readlink = sqfs_ll_op_readlink,
        .open = open_cached,
        .read = sqfs_ll_op_read,
        .release = sqfs_ll_op_release,
        .opendir = sqfs_ll_op_opendir,
        .readdir = sqfs_ll_op_readdir,
        .releasedir = sqfs_ll_op_releasedir,
        .statfs = stfs_ll_op_statfs,
        .getxattr = sqfs_ll_op_getxattr,
        .listxattr = sqfs_ll_op_listxattr,
        .create = sqfs_ll_op_create,
    };
    char* argv[] = {(char*)program, "-o", "ro,nosuid,nodev,subtype=appimage", NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, argv);
    if (sqfs_ll_mount(&m->chan, folder, &args, &ops, sizeof ops, m->ll) != SQFS_OK) {
        fuse_opt_free_args(&args);
        return false;
    }
    fuse_opt_free_args(&args);
    if (pthread_create(&m->thread, NULL, serve, m) != 0) {
        sqfs_ll_unmount(&m->chan, folder);
        return false;
    }
    return true;
}

static void unmount_image(struct mount* m) {
    fuse_session_exit(m->chan.session);
    fuse_session_unmount(m->chan.session);
    pthread_join(m->thread, NULL);
    fuse_session_destroy(m->chan.session);
    sqfs_ll_destroy(m->ll);
    free(m->ll);
}

int main(int argc, char** argv) {
    struct runtime_options opt;
    runtime_parse_options(argc, argv, getenv("APPIMAGE_EXTRACT_AND_RUN"), &opt);
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        fprintf(stderr, "%s: cannot find its own file (/proc/self/exe): %s\n", program, strerror(errno));
        return 1;
    }
    self[n] = '\0';
    const char* base = strrchr(self, '/') ? strrchr(self, '/') + 1 : self;
    program = base;

    switch (opt.action) {
        case RUNTIME_HELP:
            usage(argc > 0 ? argv[0] : base);
            return 0;
        case RUNTIME_VERSION:
            printf("%s\n", RUNTIME_VERSION_TEXT);
            return 0;
        case RUNTIME_UNKNOWN_OPTION:
            fprintf(stderr, "%s: unknown option %s (--appimage-help lists the options)\n", program, opt.unknown);
            return 2;
        default:
            break;
    }

    uint64_t offset = 0;
    char magic[4] = {0};
    int fd = open(self, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || elf_payload_offset(fd, &offset) != 0 || pread(fd, magic, 4, (off_t)offset) != 4 ||
        memcmp(magic, "hsqs", 4) != 0) {
        fprintf(stderr, "%s: %s holds no file system image after its runtime\n", program, self);
        return 1;
    }
    close(fd);
    if (opt.action == RUNTIME_OFFSET) {
        printf("%llu\n", (unsigned long long)offset);
        return 0;
    }
    if (opt.action == RUNTIME_EXTRACT) return image_extract(self, offset, "squashfs-root", opt.pattern, 0) ? 1 : 0;

    /* .mount_ and the first characters of the file's name, then six random ones. */
    char folder[PATH_MAX];
    snprintf(folder, sizeof folder, "%s/.mount_%.8sXXXXXX", temp_folder(), base);
    for (char* p = strrchr(folder, '/') + 8; *p != 'X'; p++)
        if (*p == '.' || *p == ' ') *p = '_';
    if (!mkdtemp(folder)) {
        fprintf(stderr, "%s: cannot make a folder in %s: %s\n", program, temp_folder(), strerror(errno));
        return 1;
    }

    int status;
    char why[256];
    struct mount m;
    if (opt.action == RUNTIME_RUN && fuse_available(why, sizeof why)) {
        if (mount_image(&m, self, offset, folder)) {
            pthread_t reader;
            bool reading = pthread_create(&reader, NULL, prefetch, folder) == 0;
            status = run_app(folder, self, argc > 0 ? argv[0] : self, opt.app_argc, opt.app_argv);
            prefetch_stop = 1;
            if (reading) pthread_join(reader, NULL);
            unmount_image(&m);
            if (rmdir(folder) != 0) fprintf(stderr, "%s: cannot remove %s: %s\n", program, folder, strerror(errno));
            return status;
        }
        snprintf(why, sizeof why, "the FUSE mount failed");
    }
    if (opt.action == RUNTIME_RUN)
        fprintf(stderr, "%s: FUSE is not available (%s); running extracted into %s instead\n", program, why, folder);
    if (image_extract(self, offset, folder, NULL, 1) != 0) {
        remove_tree(folder);
        return 1;
    }
    status = run_app(folder, self, argc > 0 ? argv[0] : self, opt.app_argc, opt.app_argv);
    if (remove_tree(folder) != 0) fprintf(stderr, "%s: cannot remove %s\n", program, folder);
    return status;
}
