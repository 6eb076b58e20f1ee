#ifndef APPIMAGE_EXTRACT_H
#define APPIMAGE_EXTRACT_H

#include <stdint.h>

/* Writes the files of the squashfs image that begins at offset in the file image below
   dest (made when missing): every file, or those whose path inside the image matches
   pattern (fnmatch(3), such as usr/share/ and a star) together with the folders above them.
   Folders, regular files with their permission bits and symbolic links; other kinds are
   left out. Prints each path written unless quiet. 0 on success; -1 after a message on
   standard error. */
int image_extract(const char* image, uint64_t offset, const char* dest, const char* pattern, int quiet);

/* Removes path and everything below it without following symbolic links. 0 on success. */
int remove_tree(const char* path);

#endif
