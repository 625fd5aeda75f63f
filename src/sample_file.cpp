#include "sample_file.h"

#include <cstdio>

#include "sample_source.h"

static constexpr int status_cannot_open = -201;
static constexpr int status_cannot_write = -1;

int write_sample_file(std::int16_t sample_count)
{
    // "w" is text mode: each '\n' becomes the host's line end.
    std::FILE* file = std::fopen("kelp.dat", "w");
    if (file == nullptr) {
        std::fputs("\nCan't open \"kelp.dat\".\n", stderr);
        return status_cannot_open;
    }

    std::fprintf(file, "%d\n", sample_count);
    for (int i = 0; i < sample_count; ++i)
        std::fprintf(file, "%f\n", next_sample());

    return close_sample_file(file);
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
