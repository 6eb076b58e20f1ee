// What uvix-license prints of a text from a board or a file, and which serials
// completion may offer.
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "terminal_text.h"

TEST(TerminalText, ControlsAndBrokenUtf8AreEscapedTheRestKept) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"2140000A1B", "2140000A1B"},
        {"", ""},
        {"a b'c\"d~", "a b'c\"d~"},
        {"Lizenz_\xc3\xa4_\xe2\x82\xac_\xf0\x9f\x94\x91.hex", "Lizenz_\xc3\xa4_\xe2\x82\xac_\xf0\x9f\x94\x91.hex"},
        {"\x1b[2J\x07", "\\x1b[2J\\x07"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"line\nnext\ttab\r\x7f", "line\\x0anext\\x09tab\\x0d\\x7f"},
        {"C:\\x1b", "C:\\\\x1b"},                // a backslash of the text is not an escape
        {"csi\xc2\x9b[2J", "csi\\xc2\\x9b[2J"},  // a C1 control, U+009B
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},        // U+00A0, the first character after them
        {"\xff\xfe", "\\xff\\xfe"},              // never UTF-8
        {"cut\xe2\x82", "cut\\xe2\\x82"},        // a sequence cut short
        {"\xe2\x82z", "\\xe2\\x82z"},
        {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},  // overlong forms
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                    // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},           // past U+10FFFF
        {"\x80x", "\\x80x"},                                    // a continuation byte alone
    };
    for (const auto& c : cases) EXPECT_EQ(uvix_cli::escaped(c.text), c.shown) << c.text;
}

TEST(TerminalText, OnlyPrintableAsciiSerialsAreOffered) {
    for (const std::string serial : {"2140000A1B", "$(touch x)", "a b'c", "~ !"})
        EXPECT_TRUE(uvix_cli::printable_serial(serial)) << serial;
    for (const std::string& serial : std::initializer_list<std::string>{"", "a\nb", "\x1b[2J", "tab\t", "del\x7f",
                                                                        "caf\xc3\xa9", std::string("a\0b", 3)})
        EXPECT_FALSE(uvix_cli::printable_serial(serial)) << serial;
}
