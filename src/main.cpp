// zazoved: writes "kelp.dat", a sample data file of n pseudo-random values.
#include "command_line.h"
#include "host.h"

int main(int argc, char* argv[])
{
    let_size_limit_fail_writes();
    return run(argc, argv);
}
