// zazoved: writes "kelp.dat", a sample data file of n pseudo-random values.
#include "command_line.h"
#include "host.h"

int main(int argc, char* argv[])
{
    let_failed_writes_return();
    return run(argc, argv);
}
