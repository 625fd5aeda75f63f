// The floor for the largest file: its finished bytes, embedded when the
// benchmark builds this program, written to "kelp.dat" with one call and
// nothing formatted. bench/run makes kelp_dat.inc from zazoved's own output.
#include <fcntl.h>
#include <unistd.h>

static const char file[] =
#include "kelp_dat.inc"
    ;

int main()
{
    const ssize_t size = sizeof file - 1;
    const int fd = open("kelp.dat", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    return fd >= 0 && write(fd, file, size) == size && close(fd) == 0 ? 0 : 1;
}
