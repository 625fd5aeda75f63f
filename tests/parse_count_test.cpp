#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "command_line.h"

struct count_case {
    const char* text;
    std::int16_t count;
};

TEST(parse_count, reads_counts_from_1_to_32767)
{
    const std::string many_zeros = std::string(100, '0') + "32767";
    const count_case cases[] = {
        {"1", 1},
        {"12", 12},
        {" 12", 12},
        {"\t\n\v\f\r 3", 3},
        {"+7", 7},
        {"007", 7},
        {"10abc", 10},
        {"5 6", 5},
        {"1e3", 1},
        {"32767", 32767},
        {many_zeros.c_str(), 32767},
    };
    for (const count_case& c : cases)
        EXPECT_EQ(parse_count(c.text), c.count)
            << "argument \"" << c.text << '"';
}

TEST(parse_count, gives_0_for_no_usable_count)
{
    // White space is skipped only before the sign, and only the six
    // characters tab to carriage return and space count as white space.
    // Numbers are taken at their true value, so 65537 and 70000 are out of
    // range like any other number above 32767.
    const std::string huge(400, '9');
    const std::string huge_negative = "-" + huge;
    const char* const texts[] = {
        "",
        " ",
        "abc",
        "a5",
        "0x10",
        "0",
        "+0",
        "-0",
        "-5",
        "+-5",
        "- 5",
        "+ 5",
        "+\t5",
        "-\n5",
        "+",
        "-",
        "\x01"
        "5",
        "\x01 5",
        "\x7f"
        "5",
        "32768",
        "65536",
        "65537",
        "70000",
        "-65535",
        "-32768",
        "4294967297",
        "4294967296",
        "18446744073709551617",
        huge.c_str(),
        huge_negative.c_str(),
    };
    for (const char* text : texts)
        EXPECT_EQ(parse_count(text), 0) << "argument \"" << text << '"';
}
