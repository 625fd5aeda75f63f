#include "host.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// How long a run waits before it says why nothing happens: far longer than
// another run holds the lock for the largest file (a whole run takes 3 ms
// natively, 30 ms under qemu-user), far shorter than a user waits
// unworried. The monotonic clock measures it, so that neither load nor the
// files a run opens meanwhile stretch it.
static constexpr long quiet_wait_ms = 1000;

// The thread's stack: ample for its one write, under the sanitizers too,
// and no smaller than any host's least (arm64's, 128 KiB). A size of its
// own, rather than the default that glibc takes from RLIMIT_STACK, lets the
// thread start under a large stack limit and a cap on the address space.
static constexpr std::size_t quiet_stack_size = 128 * 1024;

// How often a run without the thread tries again: a lock let go meanwhile
// is its within a few milliseconds, at a cost of a thousand short calls in
// the second.
static constexpr long retry_interval_ms = 1;

// Who times the quiet second: nobody yet, a thread, or the run itself; or
// nobody at all where standard error is closed, since the notice would
// reach nobody.
enum class timed_by { not_yet, thread, run, nobody };

// The second a run waits in silence before it says why nothing happens. It
// starts at the first try that finds the file held, and runs only while the
// run waits in a call: once the call goes through, the run holds the file,
// and the second pauses until a later try finds a file held again. Its end
// stays where it was, so a wait after it is said at once. A thread times
// it, so that no call is cut short and nothing that a caller hands a
// program across exec (signal actions, the signal mask, interval timers) is
// touched; where the host starts no thread, the run times it itself.
struct quiet_second {
    std::string_view notice;
    timed_by timing = timed_by::not_yet;
    timespec end{};
    // Shared with the thread, under `lock`: whether the run waits in a
    // call, whether the notice is out, and whether the run is done with the
    // file. The thread writes the notice with the lock held, so once the
    // run has set `waiting` to false nothing more is said.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed{};
    bool waiting = false;
    bool said = false;
    bool run_over = false;
    pthread_t thread{};
};

static timespec later(timespec time, long ms)
{
    time.tv_sec += ms / 1000;
    time.tv_nsec += ms % 1000 * 1000000;
    if (time.tv_nsec >= 1000000000) {
        ++time.tv_sec;
        time.tv_nsec -= 1000000000;
    }
    return time;
}

static bool is_before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec ||
           (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

static void say_notice(quiet_second& second)
{
    std::fwrite(second.notice.data(), 1, second.notice.size(), stderr);
    second.said = true;
}

// The thread: says the notice once the second is over while the run waits,
// and ends when it has, or when the run is done with the file.
static void* say_notice_when_the_second_is_over(void* argument)
{
    quiet_second& second = *static_cast<quiet_second*>(argument);
    pthread_mutex_lock(&second.lock);
    int timed = 0;
    while (!second.run_over && !(second.waiting && timed == ETIMEDOUT))
        timed = second.waiting
                    ? pthread_cond_timedwait(&second.changed, &second.lock,
                                             &second.end)
                    : pthread_cond_wait(&second.changed, &second.lock);
    if (!second.run_over)
        say_notice(second);
    pthread_mutex_unlock(&second.lock);
    return nullptr;
}

// A host may refuse the thread (a process limit, a seccomp filter,
// memory); gives whether it started.
static bool start_thread(quiet_second& second)
{
    pthread_condattr_t clock;
    pthread_condattr_init(&clock);
    pthread_condattr_setclock(&clock, CLOCK_MONOTONIC);
    pthread_cond_init(&second.changed, &clock);
    pthread_condattr_destroy(&clock);
    // Should the host refuse the size, its default stands.
    pthread_attr_t stack;
    pthread_attr_init(&stack);
    pthread_attr_setstacksize(&stack, quiet_stack_size);
    const bool started =
        pthread_create(&second.thread, &stack,
                       say_notice_when_the_second_is_over, &second) == 0;
    pthread_attr_destroy(&stack);
    if (!started)
        pthread_cond_destroy(&second.changed);
    return started;
}

// Where a thread times the second, lets it run on, or pauses it once the
// call the run waited in has gone through.
static void set_waiting(quiet_second& second, bool waiting)
{
    if (second.timing != timed_by::thread)
        return;
    pthread_mutex_lock(&second.lock);
    second.waiting = waiting;
    pthread_cond_signal(&second.changed);
    pthread_mutex_unlock(&second.lock);
}

// Starts the second, or lets it run on, as a try finds the file held. A run
// without standard error says no notice: while a file opened again has not
// yet moved above the standard three, it would land in that file. Nothing
// else of the run's takes descriptor 2, so one that is open now is the
// caller's for the whole wait.
static void run_the_second(quiet_second& second)
{
    if (second.timing != timed_by::not_yet) {
        set_waiting(second, true);
        return;
    }
    if (fcntl(STDERR_FILENO, F_GETFD) == -1) {
        second.timing = timed_by::nobody;
        return;
    }
    clock_gettime(CLOCK_MONOTONIC, &second.end);
    second.end = later(second.end, quiet_wait_ms);
    second.waiting = true;
    second.timing = start_thread(second) ? timed_by::thread : timed_by::run;
}

// Ends the thread, once the run is done with the file.
static void end_the_second(quiet_second& second)
{
    if (second.timing != timed_by::thread)
        return;
    pthread_mutex_lock(&second.lock);
    second.run_over = true;
    pthread_cond_signal(&second.changed);
    pthread_mutex_unlock(&second.lock);
    pthread_join(second.thread, nullptr);
    pthread_cond_destroy(&second.changed);
}

// Where the run times the second itself: sleeps until its next try, a
// retry interval on or at the second's end, whichever comes first, so that
// a lock let go in the last moment brings no notice. Gives false, and
// sleeps not, once the second is over.
static bool sleep_until_the_next_try(const quiet_second& second)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!is_before(now, second.end))
        return false;
    timespec next = later(now, retry_interval_ms);
    if (is_before(second.end, next))
        next = second.end;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    return true;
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

// The two calls a run may wait in. Where fd is -1, opens name for writing,
// creating it when missing, into fd; otherwise takes an exclusive lock on
// fd. Gives 0, or the error the call failed with.
static int open_or_lock(const char* name, int& fd, bool may_wait)
{
    if (fd >= 0)
        return flock(fd, LOCK_EX | (may_wait ? 0 : LOCK_NB)) == 0 ? 0 : errno;
    // No O_TRUNC: emptying the file before the lock is held would cut into
    // a file another run is still writing. 0666 before the umask is what
    // fopen gives a new file.
    fd = open(name, O_WRONLY | O_CREAT | (may_wait ? 0 : O_NONBLOCK), 0666);
    return fd >= 0 ? 0 : errno;
}

// Whether a try that may not wait failed for a wait. A lock try fails with
// EWOULDBLOCK where another program holds a lock, as flock documents it,
// and with EACCES from the kernel's SMB client, which gives it for a lock
// another client holds. An open fails with EWOULDBLOCK where a lease stands
// in the way (another program's, an NFS server's delegation, Samba's
// oplock), and with ENXIO where the file is a FIFO without a reader.
static bool must_wait(bool opening, int error)
{
    return error == EWOULDBLOCK || error == (opening ? ENXIO : EACCES);
}

// Makes the open, or the lock, that the run may wait in. It tries without
// waiting; where another program holds the file, the second starts or runs
// on. A FIFO's wait for its reader starts no second, so it is said only
// where it goes on from a wait for the file's holder. While the run times
// the second itself, it tries again at each retry interval until the
// second is over, and then says the notice. Last it makes the call that
// waits, so that the file is the run's the moment it is let go. Gives 0, or
// the error the call failed with.
static int wait_for(quiet_second& second, const char* name, int& fd)
{
    const bool opening = fd < 0;
    int error = open_or_lock(name, fd, false);
    if (!must_wait(opening, error))
        return error;
    if (error != ENXIO || second.timing != timed_by::not_yet)
        run_the_second(second);
    if (second.timing == timed_by::run && !second.said) {
        while (sleep_until_the_next_try(second)) {
            error = open_or_lock(name, fd, false);
            if (!must_wait(opening, error))
                return error;
        }
        say_notice(second);
    }
    error = open_or_lock(name, fd, true);
    set_waiting(second, false);
    return error;
}

// A file system that keeps no flock locks refuses them with these: NFS
// without its lock service, some FUSE ones, and those with no flock at all.
// The file is then written without one rather than not at all.
static bool refuses_locks(int error)
{
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS;
}

// Whether `opened` is the file at name now: while a run waits for the lock,
// another program may rename a file over the one it opened, or remove it.
static bool is_at_name(const struct stat& opened, const char* name)
{
    struct stat named;
    return stat(name, &named) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

// A run gives up after this many files found replaced or removed once it
// held the lock, so that it ends where the names and the open files of a
// file system never agree. Another program that renames a new locked file
// over kelp.dat, and then lets go of the one the run waits for, makes it
// give up the same way once it has done so 100 times.
static constexpr int max_opens = 100;

// The descriptor of the file at name, above the standard three, locked
// where the file system keeps locks, with its status in `opened`; or -1.
// It may still be non-blocking.
static int open_locked_at_name(quiet_second& second, const char* name,
                               struct stat& opened)
{
    for (int tries = 0; tries < max_opens; ++tries) {
        int fd = -1;
        if (wait_for(second, name, fd) != 0)
            return -1;
        fd = above_standard_streams(fd);
        if (fd < 0)
            return -1;
        const int error = wait_for(second, name, fd);
        if ((error != 0 && !refuses_locks(error)) || fstat(fd, &opened) != 0) {
            close(fd);
            return -1;
        }
        if (is_at_name(opened, name))
            return fd;
        close(fd);
    }
    return -1;
}

std::FILE* open_locked_for_writing(const char* name,
                                   std::string_view wait_notice)
{
    quiet_second second{wait_notice};
    struct stat opened;
    const int fd = open_locked_at_name(second, name, opened);
    end_the_second(second);
    if (fd < 0)
        return nullptr;
    // The open asked for no status flag but O_NONBLOCK, so clearing them
    // all clears it: a write to a FIFO whose reader is slow then waits for
    // it instead of failing with EAGAIN. The stream is made before anything
    // is emptied, so that every way to fail leaves the old file as it was.
    std::FILE* file = fcntl(fd, F_SETFL, 0) == 0 ? fdopen(fd, "w") : nullptr;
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

void let_failed_writes_return()
{
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}
