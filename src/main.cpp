// zazoved: writes "kelp.dat", a sample data file of n pseudo-random values.
#include <cstdio>

#include "command_line.h"
#include "host.h"

int main(int argc, char* argv[])
{
    // A message shows when it is written, as a wait's notice must while the
    // wait lasts; Windows's C library buffers a redirected standard error.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    let_failed_writes_return();
    return run(argc, argv);
}
