#include "elf_reader.h"

#include <elf.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int read_at(int fd, uint64_t offset, void* buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, (char*)buf + done, size - done, (off_t)(offset + done));
        if (n <= 0) return -1;
        done += (size_t)n;
    }
    return 0;
}

static int read_header(int fd, Elf64_Ehdr* eh) {
    if (read_at(fd, 0, eh, sizeof *eh) != 0) return -1;
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_ident[EI_DATA] != ELFDATA2LSB)
        return -1;
    if (eh->e_phnum && eh->e_phentsize != sizeof(Elf64_Phdr)) return -1;
    if (eh->e_shnum && eh->e_shentsize != sizeof(Elf64_Shdr)) return -1;
    return 0;
}

static void extend(uint64_t* end, uint64_t offset, uint64_t size) {
    if (offset + size >= offset && offset + size > *end) *end = offset + size;
}

int elf_payload_offset(int fd, uint64_t* offset) {
    Elf64_Ehdr eh;
    if (read_header(fd, &eh) != 0) return -1;
    uint64_t end = sizeof eh;
    extend(&end, eh.e_phoff, (uint64_t)eh.e_phnum * sizeof(Elf64_Phdr));
    extend(&end, eh.e_shoff, (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr));
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        if (read_at(fd, eh.e_phoff + (uint64_t)i * sizeof ph, &ph, sizeof ph) != 0) return -1;
        extend(&end, ph.p_offset, ph.p_filesz);
    }
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr sh;
        if (read_at(fd, eh.e_shoff + (uint64_t)i * sizeof sh, &sh, sizeof sh) != 0) return -1;
        if (sh.sh_type != SHT_NOBITS) extend(&end, sh.sh_offset, sh.sh_size);
    }
    *offset = end;
    return 0;
}

static int read_section(int fd, const Elf64_Ehdr* eh, unsigned index, Elf64_Shdr* sh) {
    if (index >= eh->e_shnum) return -1;
    return read_at(fd, eh->e_shoff + (uint64_t)index * sizeof *sh, sh, sizeof *sh);
}

int elf_defines_version(int fd, const char* name) {
    Elf64_Ehdr eh;
    if (read_header(fd, &eh) != 0) return -1;
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr sh, strtab;
        if (read_section(fd, &eh, i, &sh) != 0) return -1;
        if (sh.sh_type != SHT_GNU_verdef) continue;
        if (read_section(fd, &eh, sh.sh_link, &strtab) != 0) return -1;
        uint64_t at = sh.sh_offset;
        size_t want = strlen(name);
        char* text = malloc(want + 1);
        if (!text) return -1;
        for (unsigned n = 0; n < sh.sh_info; n++) {
            Elf64_Verdef vd;
            Elf64_Verdaux aux;
            if (read_at(fd, at, &vd, sizeof vd) != 0 || read_at(fd, at + vd.vd_aux, &aux, sizeof aux) != 0) break;
            if (aux.vda_name + want < strtab.sh_size &&
                read_at(fd, strtab.sh_offset + aux.vda_name, text, want + 1) == 0 && memcmp(text, name, want) == 0 &&
                text[want] == '\0') {
                free(text);
                return 1;
            }
            if (vd.vd_next == 0) break;
            at += vd.vd_next;
        }
        free(text);
        return 0;
    }
    return 0;
}
