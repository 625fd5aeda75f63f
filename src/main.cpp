// zazoved: writes "kelp.dat", a sample data file of n pseudo-random values.
#include "command_line.h"

int main(int argc, char* argv[])
{
    return run(argc, argv);
}
