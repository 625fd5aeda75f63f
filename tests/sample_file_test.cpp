#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "sample_file.h"
#include "sample_source.h"
#include "scratch_directory.h"

// A stream opened for reading refuses every write and sets its error
// indicator, yet closes without complaint: the case where only the
// indicator tells that data was lost.
TEST(close_sample_file, reports_a_failed_write_even_when_the_close_succeeds)
{
    const std::filesystem::path directory = make_scratch_directory();
    const std::string path = (directory / "file").string();

    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    ASSERT_NE(std::fputs("kept\n", file), EOF);
    EXPECT_EQ(close_sample_file(file), 0);

    file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fputs("lost\n", file), EOF);
    EXPECT_EQ(close_sample_file(file), -1);
    std::filesystem::remove_all(directory);
}

// Proves the formatter over every value the generator can give.
TEST(format_sample_line, matches_printf_for_every_possible_value)
{
    for (int r = 0; r <= 32767; ++r) {
        const double value = sample_of_random(r);
        char expected[32];
        std::snprintf(expected, sizeof expected, "%f\n", value);
        char line[sample_line_max];
        const std::size_t length = format_sample_line(value, line);
        ASSERT_EQ(std::string(line, length), expected) << "r = " << r;
    }
}
