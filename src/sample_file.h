// The data file "kelp.dat": a line with the count, then one value per line.
#ifndef ZAZOVED_SAMPLE_FILE_H
#define ZAZOVED_SAMPLE_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Exit statuses of a run that wrote no complete file; a POSIX parent sees
// their low eight bits, 55 and 255.
constexpr int status_cannot_open = -201;
constexpr int status_cannot_write = -1;

// The longest value line: "-0.500000\n".
constexpr std::size_t sample_line_max = 10;

// Creates or empties "kelp.dat" in the current directory and writes
// sample_count values (1 to 32767) from next_sample, holding a lock on the
// file so that runs at once take turns. Gives 0 when every byte reached the
// file; status_cannot_open when the file cannot be opened (an existing one
// keeps its content) and status_cannot_write when a write or the close
// failed, each after saying so on the standard error stream. The first
// failed write ends the writing, so the file holds a prefix of the whole.
int write_sample_file(std::int16_t sample_count);

// Writes the line of a value from next_sample into line, exactly as
// printf("%f\n") would, and gives its length. Only for those values.
std::size_t format_sample_line(double value, char line[sample_line_max]);

// Closes the data file. Gives 0 when every write to it and the close itself
// succeeded, otherwise status_cannot_write after saying so on the standard
// error stream.
int close_sample_file(std::FILE* file);

#endif
