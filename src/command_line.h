// Reading the command line and choosing between the usage text and the file.
#ifndef ZAZOVED_COMMAND_LINE_H
#define ZAZOVED_COMMAND_LINE_H

#include <cstdint>

// Reads a count from text: leading white space, one optional sign, decimal
// digits up to the first other character. Gives the count when it is from 1
// to 32767, and 0 (no usable count) for anything else, however long.
std::int16_t parse_count(const char* text);

// Writes the usage text to the standard error stream.
void print_usage();

// The whole run for an argument vector; gives the process exit status.
int run(int argc, const char* const argv[]);

#endif
