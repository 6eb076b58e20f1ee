// The AppImage runtime's option reading and the ELF reading that the runtime (where
// the image begins) and AppRun (the host's symbol versions) do.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include "elf_reader.h"
#include "options.h"
}

namespace {

struct OptionCase {
    std::vector<std::string> argv;
    const char* env;
    runtime_action action;
    const char* pattern;
    std::vector<std::string> app_args;
};

TEST(RuntimeOptions, FirstArgumentChoosesTheActionAndTheRestGoesToTheApplication) {
    const std::vector<OptionCase> cases = {
        {{"app"}, nullptr, RUNTIME_RUN, nullptr, {}},
        {{"app", "uvix-license", "list"}, nullptr, RUNTIME_RUN, nullptr, {"uvix-license", "list"}},
        {{"app", "x"}, "1", RUNTIME_EXTRACT_AND_RUN, nullptr, {"x"}},
        {{"app", "x"}, "0", RUNTIME_RUN, nullptr, {"x"}},
        {{"app", "x"}, "", RUNTIME_RUN, nullptr, {"x"}},
        {{"app", "--appimage-extract-and-run", "a", "b"}, nullptr, RUNTIME_EXTRACT_AND_RUN, nullptr, {"a", "b"}},
        {{"app", "--appimage-extract"}, nullptr, RUNTIME_EXTRACT, nullptr, {}},
        {{"app", "--appimage-extract", "usr/*"}, "1", RUNTIME_EXTRACT, "usr/*", {}},
        {{"app", "--appimage-offset"}, nullptr, RUNTIME_OFFSET, nullptr, {}},
        {{"app", "--appimage-help"}, nullptr, RUNTIME_HELP, nullptr, {}},
        {{"app", "--appimage-version"}, "1", RUNTIME_VERSION, nullptr, {}},
        // Only the first argument is the runtime's.
        {{"app", "list", "--appimage-offset"}, nullptr, RUNTIME_RUN, nullptr, {"list", "--appimage-offset"}},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        runtime_options opt;
        runtime_parse_options(static_cast<int>(c.argv.size()), argv.data(), c.env, &opt);
        std::string where = c.argv.size() > 1 ? c.argv[1] : "(none)";
        EXPECT_EQ(opt.action, c.action) << where;
        EXPECT_STREQ(opt.pattern, c.pattern) << where;
        if (c.action == RUNTIME_RUN || c.action == RUNTIME_EXTRACT_AND_RUN) {
            std::vector<std::string> got(opt.app_argv, opt.app_argv + opt.app_argc);
            EXPECT_EQ(got, c.app_args) << where;
        }
    }
}

TEST(RuntimeOptions, AnUnknownRuntimeOptionIsNamed) {
    const char* argv[] = {"app", "--appimage-mount", "x", nullptr};
    runtime_options opt;
    runtime_parse_options(3, const_cast<char**>(argv), nullptr, &opt);
    EXPECT_EQ(opt.action, RUNTIME_UNKNOWN_OPTION);
    EXPECT_STREQ(opt.unknown, "--appimage-mount");
}

class ElfFile : public ::testing::Test {
protected:
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("appimage-elf-test-" + std::to_string(getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void TearDown() override { std::filesystem::remove(path); }

    void write(const std::vector<unsigned char>& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    int offset_of(uint64_t* offset) {
        int fd = open(path.c_str(), O_RDONLY);
        int r = elf_payload_offset(fd, offset);
        close(fd);
        return r;
    }

    // An ELF64 file: header, one program header, then sections; the section table at
    // table_at. Bytes beyond what is written stay zero.
    static std::vector<unsigned char> image(size_t size, uint64_t table_at, const std::vector<Elf64_Shdr>& sections,
                                            Elf64_Phdr segment) {
        std::vector<unsigned char> bytes(size);
        Elf64_Ehdr eh{};
        std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
        eh.e_ident[EI_CLASS] = ELFCLASS64;
        eh.e_ident[EI_DATA] = ELFDATA2LSB;
        eh.e_ident[EI_VERSION] = EV_CURRENT;
        eh.e_type = ET_EXEC;
        eh.e_machine = EM_X86_64;
        eh.e_ehsize = sizeof eh;
        eh.e_phoff = sizeof eh;
        eh.e_phentsize = sizeof(Elf64_Phdr);
        eh.e_phnum = 1;
        eh.e_shoff = table_at;
        eh.e_shentsize = sizeof(Elf64_Shdr);
        eh.e_shnum = static_cast<Elf64_Half>(sections.size());
        std::memcpy(bytes.data(), &eh, sizeof eh);
        std::memcpy(bytes.data() + sizeof eh, &segment, sizeof segment);
        for (size_t i = 0; i < sections.size(); i++)
            std::memcpy(bytes.data() + table_at + i * sizeof(Elf64_Shdr), &sections[i], sizeof(Elf64_Shdr));
        return bytes;
    }
    static Elf64_Shdr section(uint32_t type, uint64_t offset, uint64_t size) {
        Elf64_Shdr sh{};
        sh.sh_type = type;
        sh.sh_offset = offset;
        sh.sh_size = size;
        return sh;
    }
};

TEST_F(ElfFile, ImageBeginsWhereTheExecutableEnds) {
    // The test program itself, with an image appended.
    std::filesystem::copy_file("/proc/self/exe", path);
    auto size = std::filesystem::file_size(path);
    std::ofstream(path, std::ios::binary | std::ios::app) << "hsqs and the rest of an image";
    uint64_t offset = 0;
    ASSERT_EQ(offset_of(&offset), 0);
    EXPECT_EQ(offset, size);
}

TEST_F(ElfFile, SectionsAndSegmentsPastTheSectionTableCountButSpaceOnlyInMemoryDoesNot) {
    Elf64_Phdr none{};
    // The section table right after the headers; a section ends at 1500, a NOBITS one
    // would end far beyond but holds no bytes of the file.
    auto bytes =
        image(2000, 256, {section(SHT_NULL, 0, 0), section(SHT_PROGBITS, 1000, 500), section(SHT_NOBITS, 1200, 100000)},
              none);
    write(bytes);
    uint64_t offset = 0;
    ASSERT_EQ(offset_of(&offset), 0);
    EXPECT_EQ(offset, 1500u);

    Elf64_Phdr segment{};
    segment.p_type = PT_LOAD;
    segment.p_offset = 1600;
    segment.p_filesz = 200;
    segment.p_memsz = 90000;
    write(image(2000, 256, {section(SHT_PROGBITS, 1000, 500)}, segment));
    ASSERT_EQ(offset_of(&offset), 0);
    EXPECT_EQ(offset, 1800u);
}

TEST_F(ElfFile, WhatIsNotAReadableElf64FileIsRefused) {
    Elf64_Phdr none{};
    auto elf32 = image(2000, 256, {section(SHT_PROGBITS, 1000, 500)}, none);
    elf32[EI_CLASS] = ELFCLASS32;
    auto truncated = image(2000, 256, {section(SHT_PROGBITS, 1000, 500)}, none);
    truncated.resize(300);  // the section table is cut off
    const std::vector<std::vector<unsigned char>> cases = {
        {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}, {}, elf32, truncated};
    for (size_t i = 0; i < cases.size(); i++) {
        write(cases[i]);
        uint64_t offset = 0;
        EXPECT_EQ(offset_of(&offset), -1) << "case " << i;
    }
}

int defines(const char* library, const char* version) {
    int fd = open(library, O_RDONLY);
    if (fd < 0) return -2;
    int r = elf_defines_version(fd, version);
    close(fd);
    return r;
}

TEST(ElfVersions, TheHostsLibrariesDefinitionsAreRead) {
    const char* libc = "/lib/x86_64-linux-gnu/libc.so.6";
    EXPECT_EQ(defines(libc, "GLIBC_2.2.5"), 1);
    EXPECT_EQ(defines(libc, "GLIBC_2.34"), 1);
    EXPECT_EQ(defines(libc, "GLIBC_2.3"), 1);
    EXPECT_EQ(defines(libc, "GLIBC_2.3.99"), 0);  // a prefix of a real version is not one
    EXPECT_EQ(defines(libc, "GLIBC_99.0"), 0);
    EXPECT_EQ(defines(libc, "GLIBCXX_3.4"), 0);
    EXPECT_EQ(defines("/proc/self/exe", "GLIBC_2.2.5"), 0);  // an executable defines none
    EXPECT_EQ(defines("/etc/hostname", "GLIBC_2.2.5"), -1);
}

}  // namespace
