#include "command_line.h"

#include <cstdio>

#include "sample_file.h"

// The largest count: the readers of the file keep it in 16 signed bits.
static constexpr long max_count = 32767;

static bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::int16_t parse_count(const char* text)
{
    while (is_space(*text))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;

    // Once past max_count the number cannot come back into range, so it is
    // held just above it instead of being allowed to grow and overflow.
    long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > max_count)
            value = max_count + 1;
    }

    if (negative || value > max_count)
        return 0;
    return static_cast<std::int16_t>(value);
}

void print_usage()
{
    std::fputs("Usage : zazoved <n>"
               "\nThe aim of this utility is to produce a sample"
               "\ndata file containing values used by some of the"
               "\ntest programs of VESK. The number of desired "
               "\nvalues is defined by parameter <n>."
               "\n\nThe data file name is \"kelp.dat\".\n",
               stderr);
}

int run(int argc, const char* const argv[])
{
    const std::int16_t sample_count = argc == 2 ? parse_count(argv[1]) : 0;
    if (sample_count <= 0) {
        print_usage();
        return 0;
    }
    return write_sample_file(sample_count);
}
