#include "sample_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host.h"
#include "sample_source.h"

// Lines are gathered into blocks of this size, and each block goes to the
// file in one write, so that a write costs one call per some 1600 lines.
// bench/run counts 1.432 million instructions for the largest file with
// 4 KiB blocks, 1.415 million with 16 KiB and 1.411 million with 64 KiB.
static constexpr std::size_t block_size = 16384;

// The three digits of each number below 1000, and a spare byte: the six
// decimals of a value then take one division and two look-ups instead of
// six divisions.
static constexpr std::array<std::array<char, 4>, 1000> three_digits = [] {
    std::array<std::array<char, 4>, 1000> table{};
    for (int n = 0; n < 1000; ++n) {
        table[n][0] = static_cast<char>('0' + n / 100);
        table[n][1] = static_cast<char>('0' + n / 10 % 10);
        table[n][2] = static_cast<char>('0' + n % 10);
    }
    return table;
}();

int write_sample_file(std::int16_t sample_count)
{
    std::FILE* file = open_locked_for_writing(
        "kelp.dat",
        "\nWaiting for \"kelp.dat\": another program holds a lock on it.\n");
    if (file == nullptr) {
        std::fputs("\nCan't open \"kelp.dat\".\n", stderr);
        return status_cannot_open;
    }

    // With no buffer of the stream's own, each block goes out as it is, in
    // one write, rather than being copied and split at the buffer's edge.
    // Should setvbuf fail, the stream stays buffered: the same bytes, more
    // copying.
    std::setvbuf(file, nullptr, _IONBF, 0);

    // The count line starts the first block, so it takes no write of its own;
    // that block goes out whatever the count.
    char block[block_size];
    auto used = static_cast<std::size_t>(
        std::snprintf(block, block_size, "%d\n", sample_count));
    int left = sample_count;
    do {
        // The lines that surely fit in what is left of the block, so that
        // filling it needs no check of the space left line by line.
        const int lines = std::min(
            left, static_cast<int>((block_size - used) / sample_line_max));
        for (int i = lines; i > 0; --i)
            used += format_sample_line(next_sample(), block + used);
        // The first failed write ends the writing, so that what stands in
        // the file is a prefix of the whole; it leaves the stream's error
        // indicator set, which close_sample_file reports.
        if (std::fwrite(block, 1, used, file) != used)
            break;
        left -= lines;
        used = 0;
    } while (left > 0);

    return close_sample_file(file);
}

std::size_t format_sample_line(double value, char line[sample_line_max])
{
    // The sign is always written and kept only for a negative value, which
    // spares a branch that the sequence makes unpredictable.
    char* end = line;
    *end = '-';
    end += value < 0;
    // A value is (2r - 32767) / 65534 for an integer r, and none lies within
    // 1.5e-11 of a midpoint between two six-decimal numbers: far more than
    // the error of double arithmetic at this scale, so rounding half up
    // gives the digits that correct rounding gives.
    const auto millionths =
        static_cast<std::uint32_t>(std::fabs(value) * 1e6 + 0.5);
    std::memcpy(end, "0.", 2);
    // Each digit copy takes four bytes, one more than its digits: a single
    // store, whose spare byte the next write covers.
    std::memcpy(end + 2, three_digits[millionths / 1000].data(), 4);
    std::memcpy(end + 5, three_digits[millionths % 1000].data(), 4);
    end[8] = '\n';
    return static_cast<std::size_t>(end + 9 - line);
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
