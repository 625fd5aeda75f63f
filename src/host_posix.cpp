#include "host.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// How long a run waits for the lock before it says why nothing happens:
// far longer than another run holds it for the largest file (a whole run
// takes 3 ms natively, 30 ms under qemu-user), far shorter than a user
// waits unworried. A timer measures it, so that neither load nor the files
// a run opens meanwhile stretch it.
static constexpr long quiet_wait_ms = 1000;

// A run gives up after this many files found replaced or removed once it
// held the lock, so that it ends where the names and the open files of a
// file system never agree. Another program that renames a new locked file
// over kelp.dat, and then lets go of the one the run waits for, makes it
// give up the same way once it has done so 100 times.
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

// The notice that the timer's signal handler says, and its length.
static const char* quiet_second_notice;
static std::size_t quiet_second_notice_size;

// Says the notice once the quiet second is over. The handler writes it
// itself, so that it comes wherever the run is in its wait; write is safe
// in a signal handler where stdio is not, and standard error is unbuffered,
// so the notice still comes whole and before any later message.
static void say_wait_notice(int)
{
    const int saved_errno = errno;
    // A notice that cannot be written is lost, as on a closed stream.
    [[maybe_unused]] const ssize_t written =
        write(STDERR_FILENO, quiet_second_notice, quiet_second_notice_size);
    errno = saved_errno;
}

// Starts the quiet second's timer. A caller's ignored or blocked SIGALRM
// survives exec, so the handler is set and the signal let through whatever
// the caller chose. Without SA_RESTART, a call the signal cuts short fails
// with EINTR, and its caller makes it again. These calls fail only for
// arguments other than these.
static void start_quiet_second(const char* wait_notice)
{
    quiet_second_notice = wait_notice;
    quiet_second_notice_size = std::strlen(wait_notice);
    struct sigaction action = {};
    action.sa_handler = say_wait_notice;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
    const struct itimerval second = {
        {0, 0}, {quiet_wait_ms / 1000, quiet_wait_ms % 1000 * 1000}};
    setitimer(ITIMER_REAL, &second, nullptr);
}

// Stops the timer before anything is written, so that its signal cuts no
// write short and a wait that has ended is not said.
static void stop_quiet_second()
{
    const struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
}

// Takes an exclusive lock on fd. Where another program holds one, the run
// waits in the call that blocks, so that the lock is the run's the moment
// it is let go, and the quiet second runs alongside. It starts at the
// first try that finds a lock and lasts over every file the run opens: a
// file renamed over the one it waits for does not start it again. timing
// says whether it has started. Gives whether the file may be written.
static bool lock_exclusively(int fd, const char* wait_notice, bool& timing)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno != EWOULDBLOCK)
        return refuses_locks(errno);
    if (!timing) {
        start_quiet_second(wait_notice);
        timing = true;
    }
    int locked;
    do
        locked = flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    return locked == 0 || refuses_locks(errno);
}

// Opens name for writing, creating it when missing, on a descriptor above
// the standard three; a FIFO's open, which waits for a reader, is made
// again when the quiet second's signal cuts it short. Gives the
// descriptor, or -1.
static int open_for_writing(const char* name)
{
    // No O_TRUNC: emptying the file before the lock is held would cut into
    // a file another run is still writing. 0666 before the umask is what
    // fopen gives a new file.
    int fd;
    do
        fd = open(name, O_WRONLY | O_CREAT, 0666);
    while (fd < 0 && errno == EINTR);
    return above_standard_streams(fd);
}

// The file at name, locked and emptied, or nullptr; timing says whether
// the quiet second has started.
static std::FILE* open_and_lock(const char* name, const char* wait_notice,
                                bool& timing)
{
    for (int tries = 0; tries < max_opens; ++tries) {
        const int fd = open_for_writing(name);
        if (fd < 0)
            return nullptr;
        struct stat opened;
        if (!lock_exclusively(fd, wait_notice, timing) ||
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

std::FILE* open_locked_for_writing(const char* name, const char* wait_notice)
{
    bool timing = false;
    std::FILE* file = open_and_lock(name, wait_notice, timing);
    if (timing)
        stop_quiet_second();
    return file;
}

void let_failed_writes_return()
{
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}
