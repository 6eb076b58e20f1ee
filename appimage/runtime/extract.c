#define _GNU_SOURCE
#include "extract.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* squashfuse's config.h states its own POSIX level. */
#undef _POSIX_C_SOURCE
#include <squashfuse.h>

static int fail(const char* what, const char* path) {
    fprintf(stderr, "%s %s: %s\n", what, path, strerror(errno));
    return -1;
}

/* mkdir -p of path's folders below dest (path itself when it is one). */
static int make_folder(const char* path, mode_t mode) {
    struct stat st;
    if (mkdir(path, mode) == 0) return 0;
    if (errno == EEXIST && lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return fail("cannot make the folder", path);
}

static int make_parents(const char* dest, const char* path) {
    char buf[PATH_MAX];
    size_t base = strlen(dest) + 1;
    if (snprintf(buf, sizeof buf, "%s/%s", dest, path) >= (int)sizeof buf) return -1;
    for (char* p = buf + base; (p = strchr(p, '/')); p++) {
        *p = '\0';
        int r = make_folder(buf, 0755);
        *p = '/';
        if (r != 0) return -1;
    }
    return 0;
}

static int write_file(sqfs* fs, sqfs_inode* inode, const char* target, mode_t mode) {
    int fd = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == ELOOP || errno == EISDIR) && unlink(target) == 0)
        fd = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot write", target);
    static char buf[1 << 17];
    uint64_t size = inode->xtra.reg.file_size;
    for (uint64_t at = 0; at < size;) {
        sqfs_off_t n = sizeof buf;
        if ((uint64_t)n > size - at) n = (sqfs_off_t)(size - at);
        if (sqfs_read_range(fs, inode, (sqfs_off_t)at, &n, buf) != SQFS_OK || n <= 0) {
            fprintf(stderr, "cannot read %s from the image\n", target);
            close(fd);
            return -1;
        }
        for (sqfs_off_t done = 0; done < n;) {
            ssize_t w = write(fd, buf + done, (size_t)(n - done));
            if (w < 0) {
                close(fd);
                return fail("cannot write", target);
            }
            done += w;
        }
        at += (uint64_t)n;
    }
    if (fchmod(fd, mode & 07777) != 0 || close(fd) != 0) return fail("cannot write", target);
    return 0;
}

static int write_link(sqfs* fs, sqfs_inode* inode, const char* target) {
    char text[PATH_MAX];
    size_t size = sizeof text;
    if (sqfs_readlink(fs, inode, text, &size) != SQFS_OK) {
        fprintf(stderr, "cannot read the link %s from the image\n", target);
        return -1;
    }
    if (unlink(target) != 0 && errno != ENOENT) return fail("cannot replace", target);
    if (symlink(text, target) != 0) return fail("cannot make the link", target);
    return 0;
}

int image_extract(const char* image, uint64_t offset, const char* dest, const char* pattern, int quiet) {
    sqfs fs;
    if (sqfs_open_image(&fs, image, (size_t)offset) != SQFS_OK) return -1;
    int status = -1;
    sqfs_traverse trv;
    if (make_folder(dest, 0755) != 0) goto out;
    if (sqfs_traverse_open(&trv, &fs, sqfs_inode_root(&fs)) != SQFS_OK) {
        fprintf(stderr, "cannot read the image's root folder\n");
        goto out;
    }
    sqfs_err err = SQFS_OK;
    status = 0;
    while (status == 0 && sqfs_traverse_next(&trv, &err)) {
        if (trv.dir_end) continue;
        const char* name = sqfs_dentry_name(&trv.entry);
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/')) {
            fprintf(stderr, "the image holds an invalid name: %s\n", trv.path);
            status = -1;
            break;
        }
        sqfs_inode inode;
        if (sqfs_inode_get(&fs, &inode, sqfs_dentry_inode(&trv.entry)) != SQFS_OK) {
            fprintf(stderr, "cannot read %s from the image\n", trv.path);
            status = -1;
            break;
        }
        int is_dir = S_ISDIR(sqfs_mode(inode.base.inode_type));
        if (pattern && fnmatch(pattern, trv.path, 0) != 0) continue;
        char target[PATH_MAX];
        if (snprintf(target, sizeof target, "%s/%s", dest, trv.path) >= (int)sizeof target) {
            fprintf(stderr, "path too long: %s\n", trv.path);
            status = -1;
            break;
        }
        if (pattern && make_parents(dest, trv.path) != 0) {
            status = -1;
            break;
        }
        mode_t mode = sqfs_mode(inode.base.inode_type) | (inode.base.mode & 07777);
        if (is_dir)
            status = make_folder(target, (mode & 07777) | 0700);
        else if (S_ISREG(mode))
            status = write_file(&fs, &inode, target, mode);
        else if (S_ISLNK(mode))
            status = write_link(&fs, &inode, target);
        else
            continue;
        if (status == 0 && !quiet) printf("%s\n", target);
    }
    if (err != SQFS_OK) {
        fprintf(stderr, "cannot read the image's folders\n");
        status = -1;
    }
    sqfs_traverse_close(&trv);
out:
    sqfs_destroy(&fs);
    sqfs_fd_close(fs.fd);
    return status;
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
    (void)st;
    (void)ftw;
    int r = flag == FTW_DP ? rmdir(path) : unlink(path);
    if (r != 0) fprintf(stderr, "cannot remove %s: %s\n", path, strerror(errno));
    return 0;
}

int remove_tree(const char* path) {
    if (nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) return -1;
    return access(path, F_OK) == 0 ? -1 : 0;
}
