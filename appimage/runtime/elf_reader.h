/* What the AppImage runtime and AppRun read from ELF files: where the bytes appended to
   an executable begin, and which symbol versions a shared library defines. ELF64,
   little-endian (x86-64) only. */
#ifndef APPIMAGE_ELF_READER_H
#define APPIMAGE_ELF_READER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The end of the file's ELF parts: the headers, the program and section header tables,
   every section that occupies the file and every segment. Data appended to the file
   (the AppImage's squashfs image) starts there. 0 on success; -1 for a file that is
   not a readable ELF64 little-endian object. */
int elf_payload_offset(int fd, uint64_t* offset);

/* 1 when the shared object defines the symbol version NAME (its .gnu.version_d, e.g.
   "GLIBC_2.35"), 0 when it does not, -1 when it is not a readable ELF64 object. */
int elf_defines_version(int fd, const char* name);

#ifdef __cplusplus
}
#endif

#endif
