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

// A lock try that may not wait fails with these where another program holds
// a lock: EWOULDBLOCK as flock documents it, and EACCES from the kernel's
// SMB client, which gives it for a lock another client holds.
static bool is_held_by_another(int error)
{
    return error == EWOULDBLOCK || error == EACCES;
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

// Where a run is in the second it waits in silence.
enum class quiet_second {
    not_started,
    // a thread times it, and says the notice when it is over
    timed_by_thread,
    // no thread could start: the run itself tries again at short
    // intervals until it is over, and then says the notice
    timed_by_run,
    // the notice is said, or never will be: standard error is closed
    over
};

// The thread that times the second and what it shares with the run. The
// run's own thread meanwhile stays in the call that waits, so no call is cut
// short, and nothing that a caller hands a program across exec (signal
// actions, the signal mask, interval timers) is touched.
static pthread_mutex_t quiet_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wait_ended;
static bool wait_over;
static timespec quiet_deadline;
static std::string_view quiet_notice;
static pthread_t quiet_thread;

// The thread's stack: ample for its one write, under the sanitizers too,
// and no smaller than any host's least (arm64's, 128 KiB). A size of its
// own, rather than the default that glibc takes from RLIMIT_STACK, lets the
// thread start under a large stack limit and a cap on the address space.
static constexpr std::size_t quiet_stack_size = 128 * 1024;

// How often a run without the thread tries again: a lock let go meanwhile
// is its within a few milliseconds, at a cost of a thousand short calls in
// the second.
static constexpr long retry_interval_ms = 1;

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

static void say_quiet_notice()
{
    std::fwrite(quiet_notice.data(), 1, quiet_notice.size(), stderr);
}

// Says the notice once the second is over, unless the wait ended first. It
// writes with the lock held, so the run, which takes the lock to end the
// wait, says nothing more until the notice is out.
static void* say_notice_after_the_second(void*)
{
    pthread_mutex_lock(&quiet_lock);
    int timed = 0;
    while (!wait_over && timed == 0)
        timed =
            pthread_cond_timedwait(&wait_ended, &quiet_lock, &quiet_deadline);
    if (!wait_over)
        say_quiet_notice();
    pthread_mutex_unlock(&quiet_lock);
    return nullptr;
}

// Starts the thread that times the second. A host may refuse it (a process
// limit, a seccomp filter, memory); gives whether it started.
static bool start_quiet_thread()
{
    pthread_condattr_t clock;
    pthread_condattr_init(&clock);
    pthread_condattr_setclock(&clock, CLOCK_MONOTONIC);
    pthread_cond_init(&wait_ended, &clock);
    pthread_condattr_destroy(&clock);
    wait_over = false;
    // Should the host refuse the size, its default stands.
    pthread_attr_t stack;
    pthread_attr_init(&stack);
    pthread_attr_setstacksize(&stack, quiet_stack_size);
    const bool started =
        pthread_create(&quiet_thread, &stack, say_notice_after_the_second,
                       nullptr) == 0;
    pthread_attr_destroy(&stack);
    if (!started)
        pthread_cond_destroy(&wait_ended);
    return started;
}

// Starts the second from now. A run without standard error says no notice:
// while a file opened again has not yet moved above the standard three, it
// would land in that file. Nothing else of the run's takes descriptor 2, so
// one that is open now is the caller's for the whole wait.
static quiet_second start_quiet_second(std::string_view notice)
{
    if (fcntl(STDERR_FILENO, F_GETFD) == -1)
        return quiet_second::over;
    clock_gettime(CLOCK_MONOTONIC, &quiet_deadline);
    quiet_deadline = later(quiet_deadline, quiet_wait_ms);
    quiet_notice = notice;
    return start_quiet_thread() ? quiet_second::timed_by_thread
                                : quiet_second::timed_by_run;
}

// The second starts at the first wait, and lasts over every file the run
// opens: a file renamed over the one it waits for does not start it again.
static void begin_waiting(quiet_second& second, std::string_view notice)
{
    if (second == quiet_second::not_started)
        second = start_quiet_second(notice);
}

// Whether the run is to try again without waiting, after a short sleep: so
// it is while the run itself times the second. Once that is over it says
// the notice, and from then on waits in the call that blocks, as it does
// from the start where the thread times the second.
static bool tries_again(quiet_second& second)
{
    if (second != quiet_second::timed_by_run)
        return false;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!is_before(now, quiet_deadline)) {
        say_quiet_notice();
        second = quiet_second::over;
        return false;
    }
    // The last try comes at the end of the second, so that a lock let go
    // in its last moment brings no notice.
    timespec next = later(now, retry_interval_ms);
    if (is_before(quiet_deadline, next))
        next = quiet_deadline;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    return true;
}

// Ends the second, and the thread with it, so that a wait that has ended
// is not said.
static void end_quiet_second(quiet_second& second)
{
    if (second != quiet_second::timed_by_thread)
        return;
    pthread_mutex_lock(&quiet_lock);
    wait_over = true;
    pthread_cond_signal(&wait_ended);
    pthread_mutex_unlock(&quiet_lock);
    pthread_join(quiet_thread, nullptr);
    pthread_cond_destroy(&wait_ended);
    second = quiet_second::over;
}

// 0 where flock takes the lock, or the error it fails with.
static int try_lock(int fd, int operation)
{
    return flock(fd, operation) == 0 ? 0 : errno;
}

// Takes an exclusive lock on fd. Where another program holds one, the run
// waits in the call that blocks, so that the lock is the run's the moment
// it is let go, and the quiet second runs alongside; a run without the
// thread first tries again until the second is over. Gives whether the
// file may be written.
static bool lock_exclusively(int fd, std::string_view notice,
                             quiet_second& second)
{
    int error = try_lock(fd, LOCK_EX | LOCK_NB);
    if (is_held_by_another(error)) {
        begin_waiting(second, notice);
        while (is_held_by_another(error) && tries_again(second))
            error = try_lock(fd, LOCK_EX | LOCK_NB);
        if (is_held_by_another(error))
            error = try_lock(fd, LOCK_EX);
    }
    return error == 0 || refuses_locks(error);
}

// The open calls that fail for a wait: EWOULDBLOCK for a lease, ENXIO for
// a FIFO without a reader.
static bool open_waits(int fd, int error)
{
    return fd < 0 && (error == EWOULDBLOCK || error == ENXIO);
}

// Opens name for writing, creating it when missing, on a descriptor above
// the standard three. The first open may not wait. Where a lease on the file
// stands in the way (another program's, an NFS server's delegation, Samba's
// oplock), it fails with EWOULDBLOCK, and the open made again waits for the
// holder to let go, with the quiet second running. Where it is a FIFO
// without a reader, it fails with ENXIO, and the open made again waits for a
// reader, as any writer to a FIFO does: said only once the run has waited a
// second in all. The descriptor may still be non-blocking. Gives it, or -1.
static int open_for_writing(const char* name, std::string_view notice,
                            quiet_second& second)
{
    // No O_TRUNC: emptying the file before the lock is held would cut into
    // a file another run is still writing. 0666 before the umask is what
    // fopen gives a new file.
    const int flags = O_WRONLY | O_CREAT;
    int fd = open(name, flags | O_NONBLOCK, 0666);
    int error = errno;
    if (fd < 0 && error == EWOULDBLOCK)
        begin_waiting(second, notice);
    while (open_waits(fd, error) && tries_again(second)) {
        fd = open(name, flags | O_NONBLOCK, 0666);
        error = errno;
    }
    if (open_waits(fd, error))
        fd = open(name, flags, 0666);
    return above_standard_streams(fd);
}

// The descriptor of the file at name, locked, with its status in `opened`,
// or -1.
static int open_locked_at_name(const char* name, std::string_view notice,
                               quiet_second& second, struct stat& opened)
{
    for (int tries = 0; tries < max_opens; ++tries) {
        const int fd = open_for_writing(name, notice, second);
        if (fd < 0)
            return -1;
        if (!lock_exclusively(fd, notice, second) || fstat(fd, &opened) != 0) {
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
    quiet_second second = quiet_second::not_started;
    struct stat opened;
    const int fd = open_locked_at_name(name, wait_notice, second, opened);
    // The wait is over once the lock on the file at the name is the run's:
    // however slow what follows, no notice comes after it.
    end_quiet_second(second);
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
