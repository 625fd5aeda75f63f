#include "sample_file.h"

#include <cstdio>

#include "host.h"
#include "sample_source.h"

// Lines are gathered into blocks of this size before the stream gets them,
// so that a write costs one call per few hundred lines.
static constexpr std::size_t block_size = 4096;

int write_sample_file(std::int16_t sample_count)
{
    std::FILE* file = open_locked_for_writing("kelp.dat");
    if (file == nullptr) {
        std::fputs("\nCan't open \"kelp.dat\".\n", stderr);
        return status_cannot_open;
    }

    std::fprintf(file, "%d\n", sample_count);
    char block[block_size];
    std::size_t used = 0;
    for (int i = 0; i < sample_count; ++i) {
        if (block_size - used < sample_line_max) {
            std::fwrite(block, 1, used, file);
            used = 0;
        }
        used += format_sample_line(next_sample(), block + used);
    }
    std::fwrite(block, 1, used, file);

    return close_sample_file(file);
}

std::size_t format_sample_line(double value, char line[sample_line_max])
{
    char* end = line;
    if (value < 0) {
        *end++ = '-';
        value = -value;
    }
    // A value is (2r - 32767) / 65534 for an integer r, and none lies within
    // 1.5e-11 of a midpoint between two six-decimal numbers: far more than
    // the error of double arithmetic at this scale, so rounding half up
    // gives the digits that correct rounding gives.
    auto millionths = static_cast<std::uint32_t>(value * 1e6 + 0.5);
    *end++ = '0';
    *end++ = '.';
    for (int digit = 5; digit >= 0; --digit) {
        end[digit] = static_cast<char>('0' + millionths % 10);
        millionths /= 10;
    }
    end += 6;
    *end++ = '\n';
    return static_cast<std::size_t>(end - line);
}

int close_sample_file(std::FILE* file)
{
    // A write that failed part-way may leave only the error indicator
    // behind while the close succeeds, so both are looked at.
    const bool write_failed = std::ferror(file) != 0;
    const bool close_failed = std::fclose(file) != 0;
    if (write_failed || close_failed) {
        std::fputs("\nCan't write \"kelp.dat\".\n", stderr);
        return status_cannot_write;
    }
    return 0;
}
