// uvix-license's command line as it is read: what each word becomes, and what is refused.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "args.h"

using uvix_cli::Arguments;

namespace {

Arguments parse(std::vector<std::string_view> words) { return uvix_cli::parse(words); }

std::string refusal(std::vector<std::string_view> words) {
    try {
        uvix_cli::parse(words);
    } catch (const uvix_cli::UsageError& e) {
        return e.message;
    }
    return "(read without a refusal)";
}

}  // namespace

TEST(CliArgs, OptionsGoAnywhereAndValuesAreTakenWhole) {
    Arguments program;
    program.command = "program";
    program.operands = {"a.hex", "2140000A1B"};
    program.json = program.progress_json = true;
    EXPECT_EQ(parse({"--json", "program", "--progress=json", "a.hex", "2140000A1B"}), program);

    // A value is the next word, even one that looks like an option.
    Arguments read;
    read.command = "read";
    read.output = "--json";
    read.resources = "-";
    EXPECT_EQ(parse({"read", "-o", "--json", "--resources", "-"}), read);

    // "-" alone is an operand (a file so named), not an option.
    EXPECT_EQ(parse({"program", "-"}).operands, std::vector<std::string>{"-"});
}

TEST(CliArgs, ProgramAllTakesAnyNumberOfPaths) {
    Arguments all;
    all.command = "program-all";
    all.operands = {"a.hex", "folder", "b.hex", "c.hex"};
    all.dry_run = all.json = true;
    EXPECT_EQ(parse({"program-all", "a.hex", "--dry-run", "folder", "b.hex", "--json", "c.hex"}), all);
    EXPECT_TRUE(parse({"program", "--force", "a.hex", "2140000A1B"}).force);
    EXPECT_TRUE(parse({"restore", "2140000A1B", "1A2B-20261216T145056.285Z.hex", "--force"}).force);
}

// They end the reading: what follows them, and a command or operands that would be
// refused only once all is read, make no difference.
TEST(CliArgs, HelpAndVersionEndTheReading) {
    EXPECT_EQ(parse({"frobnicate", "-h", "--nope"}).command, "help");
    Arguments version;
    version.command = "version";
    EXPECT_EQ(parse({"list", "extra", "--version", "--output"}), version);
}

TEST(CliArgs, Refusals) {
    const struct {
        std::vector<std::string_view> words;
        std::string message;
    } cases[] = {
        {{}, "no command given"},
        {{"--json"}, "no command given"},
        {{"frobnicate"}, "unknown command frobnicate"},
        {{"list", "--frob"}, "unknown option --frob"},
        {{"--frob", "--help"}, "unknown option --frob"},
        {{"read", "--output"}, "--output needs a value"},
        {{"list", "x"}, "too many arguments"},
        {{"program", "a.hex", "S", "extra"}, "too many arguments"},
        {{"program"}, "program needs LICENSE_FILE"},
        {{"restore", "--json"}, "restore needs SERIAL"},
        {{"program", "a.hex", "-o", "x"}, "--output belongs to read"},
        {{"history", "--progress=json"}, "--progress=json belongs to read, program and restore"},
        {{"program-all", "--dry-run"}, "program-all needs PATH"},
        {{"program-all", "dir", "--force"}, "--force belongs to program and restore"},
        {{"program", "a.hex", "--dry-run"}, "--dry-run belongs to program-all"},
        {{"program-all", "dir", "--progress=json"}, "--progress=json belongs to read, program and restore"},
        {{"read", "--serials"}, "--serials belongs to list"},
        {{"list", "--serials", "--json"}, "--serials and --json do not go together"},
        {{"doctor", "now"}, "too many arguments"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.words), c.message) << testing::PrintToString(c.words);
}
