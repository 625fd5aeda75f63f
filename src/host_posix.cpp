#include "host.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// How long a run waits for the lock before it says why nothing happens:
// far longer than another run holds it for the largest file (a whole run
// takes 3 ms natively, 30 ms under qemu-user), far shorter than a user
// waits unworried. Tries come every poll_ms, a small delay on a turn. The
// sleeps between tries are counted, not a clock read, so that the tries
// before the call that blocks are the same in every run. A sleep overruns
// a little: 100 sleeps of 10 ms took 1007 to 1016 ms on idle machines
// here, and sixteen busy loops on two cores stretched them to 1.4 s.
static constexpr long quiet_wait_ms = 1000;
static constexpr long poll_ms = 10;

// A run gives up after this many files found replaced or removed once it
// held the lock, so that it ends where the names and the open files of a
// file system never agree. Another program that renames a new locked file
// over kelp.dat as often as a run tries (every 10 ms, say) makes it give
// up the same way, after about a second.
static constexpr int max_opens = 100;

// Whether `opened` is the file at name now: while a run waits for the lock,
// another program may rename a file over the one it opened, or remove it.
static bool is_at_name(const struct stat& opened, const char* name)
{
    struct stat named;
    return stat(name, &named) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

// A file system that keeps no flock locks refuses them with these: NFS
// without its lock service, some FUSE ones, and those with no flock at all.
// The file is then written without one rather than not at all.
static bool refuses_locks(int error)
{
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS;
}

// A caller may have closed a standard stream (`2>&-`, a daemon), and open
// gives the lowest free descriptor. The file moves above the three, so
// that a message to a closed stream is lost, as the caller chose, instead
// of landing in the file. Gives the descriptor, or -1.
static int above_standard_streams(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// Takes an exclusive lock on fd, trying without blocking while the run's
// quiet wait lasts, so that a wait longer than another run's turn can be
// told apart and said. waited_ms is that wait so far, over every file the
// run has opened: a file renamed over the one it waits for does not start
// the second again. A try comes after the last sleep too, so that a lock
// let go during it is taken rather than said; once said, the wait counts
// past the second, and a later file goes straight to the call that blocks.
// Gives whether the file may be written.
static bool lock_exclusively(int fd, const char* wait_notice, long& waited_ms)
{
    const struct timespec poll = {0, poll_ms * 1000000};
    for (; waited_ms <= quiet_wait_ms; waited_ms += poll_ms) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK)
            return refuses_locks(errno);
        if (waited_ms == quiet_wait_ms)
            std::fputs(wait_notice, stderr);
        else
            nanosleep(&poll, nullptr);
    }
    return flock(fd, LOCK_EX) == 0 || refuses_locks(errno);
}

std::FILE* open_locked_for_writing(const char* name, const char* wait_notice)
{
    long waited_ms = 0;
    for (int tries = 0; tries < max_opens; ++tries) {
        // No O_TRUNC: emptying the file before the lock is held would cut
        // into a file another run is still writing. 0666 before the umask is
        // what fopen gives a new file.
        const int fd =
            above_standard_streams(open(name, O_WRONLY | O_CREAT, 0666));
        if (fd < 0)
            return nullptr;
        struct stat opened;
        if (!lock_exclusively(fd, wait_notice, waited_ms) ||
            fstat(fd, &opened) != 0) {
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
    return nullptr;
}

void let_failed_writes_return()
{
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}
