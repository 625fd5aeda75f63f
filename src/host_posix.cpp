#include "host.h"

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

std::FILE* open_locked_for_writing(const char* name)
{
    // No O_TRUNC: emptying the file before the lock is held would cut into
    // a file another run is still writing. 0666 before the umask is what
    // fopen gives a new file.
    const int fd = open(name, O_WRONLY | O_CREAT, 0666);
    if (fd < 0)
        return nullptr;
    // A device or FIFO of that name is written as it is; only a regular
    // file has old content to drop.
    struct stat status;
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &status) == 0 &&
        (!S_ISREG(status.st_mode) || ftruncate(fd, 0) == 0)) {
        if (std::FILE* file = fdopen(fd, "w"))
            return file;
    }
    close(fd);
    return nullptr;
}

void let_size_limit_fail_writes()
{
    std::signal(SIGXFSZ, SIG_IGN);
}
