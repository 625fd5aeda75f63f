#include "host.h"

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Whether `opened` is the file at name now: while a run waits for the lock,
// another program may rename a file over the one it opened, or remove it.
static bool is_at_name(const struct stat& opened, const char* name)
{
    struct stat named;
    return stat(name, &named) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

std::FILE* open_locked_for_writing(const char* name)
{
    for (;;) {
        // No O_TRUNC: emptying the file before the lock is held would cut
        // into a file another run is still writing. 0666 before the umask is
        // what fopen gives a new file.
        const int fd = open(name, O_WRONLY | O_CREAT, 0666);
        if (fd < 0)
            return nullptr;
        struct stat opened;
        if (flock(fd, LOCK_EX) != 0 || fstat(fd, &opened) != 0) {
            close(fd);
            return nullptr;
        }
        if (!is_at_name(opened, name)) {
            close(fd);
            continue;
        }
        // The stream is made before anything is emptied, so that every way
        // to fail leaves the old file as it was.
        std::FILE* file = fdopen(fd, "w");
        if (file == nullptr) {
            close(fd);
            return nullptr;
        }
        // A device or FIFO of that name is written as it is; only a regular
        // file has old content to drop.
        if (S_ISREG(opened.st_mode) && ftruncate(fd, 0) != 0) {
            std::fclose(file);
            return nullptr;
        }
        return file;
    }
}

void let_failed_writes_return()
{
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}
