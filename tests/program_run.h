// Starting the built program, watching it and waiting for it, and holding a
// lock on a file as another program would: what the end-to-end tests need
// of the host, one implementation per host family (program_run_posix.cpp,
// program_run_windows.cpp).
#ifndef ZAZOVED_PROGRAM_RUN_H
#define ZAZOVED_PROGRAM_RUN_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// What "\n" becomes in a text stream on this host.
extern const char host_line_end[];

// Whether start_program can set the resource limits of a run.
extern const bool can_limit_resources;

// The limits a run starts under, as a caller's `ulimit` sets them: each is
// the soft limit, never above the hard one, and 0 leaves it as it was.
struct run_limits {
    // RLIMIT_FSIZE, the bytes any file of a run may reach; writes past it
    // fail as on a full disk. The signal the host sends then (SIGXFSZ) is
    // either left at its default, as in a shell, or ignored by the caller.
    std::uint64_t file_size = 0;
    bool size_signal_ignored = false;
    // RLIMIT_STACK and RLIMIT_AS, in bytes: glibc gives a new thread a stack
    // of the stack limit unless the thread asks for another size, and a cap
    // on the address space can leave no room for it.
    std::uint64_t stack = 0;
    std::uint64_t address_space = 0;
    // RLIMIT_NPROC, the processes and threads of the run's user, which no
    // user but root may pass.
    std::uint64_t processes = 0;
    // Whether the run may start no thread, as a container's seccomp filter
    // refuses one: for any user, root too (see can_refuse_threads).
    bool threads_refused = false;
};

// Whether start_program can refuse a run its threads: a seccomp filter
// under which clone3 fails with ENOSYS, so that the C library falls back
// to clone, and a clone that would start a thread fails with EPERM. It
// needs a kernel with seccomp, and knows x86-64, arm64 and s390x.
extern const bool can_refuse_threads;

// Whether the tests run as root, whom no process limit holds back.
bool runs_as_root();

// The standard streams a run starts without, as a caller's `<&-`, `>&-`
// or `2>&-`, or a daemon, leaves them: on POSIX the descriptors are
// closed, on Windows the process gets no handle for them.
enum class closed_streams {
    none,
    standard_input,
    standard_output,
    standard_error,
    standard_input_and_error,
    all
};

// Whether `closed` takes away the standard stream of descriptor `stream`:
// 0 for input, 1 for output, 2 for error.
inline bool is_closed(closed_streams closed, int stream)
{
    switch (closed) {
    case closed_streams::none:
        return false;
    case closed_streams::standard_input:
        return stream == 0;
    case closed_streams::standard_output:
        return stream == 1;
    case closed_streams::standard_error:
        return stream == 2;
    case closed_streams::standard_input_and_error:
        return stream != 1;
    case closed_streams::all:
        return true;
    }
    return false;
}

// Starts argv[0] with the arguments argv[1...] (UTF-8) in `directory`, with
// its standard output and standard error going to the files out and err,
// unless they are closed. Gives an id for wait_for_program, or -1 when the
// run cannot be started.
std::intptr_t start_program(const std::vector<std::string>& argv,
                            const std::filesystem::path& directory,
                            const std::filesystem::path& out,
                            const std::filesystem::path& err,
                            const run_limits* limits = nullptr,
                            closed_streams closed = closed_streams::none);

// The exit statuses of a file that cannot be opened and of a failed write
// as a parent on this host sees them: 55 and 255 on POSIX, where only the
// low eight bits of -201 and -1 come through, and -201 and -1 on Windows.
extern const int cannot_open_status;
extern const int cannot_write_status;

// What a run used of the machine, as its parent reads it when it ends.
struct run_usage {
    // The times it gave up the processor to wait: for a call that blocks,
    // or for a sleep.
    long voluntary_switches = 0;
    // The processor time it used, in the kernel and out of it.
    long long cpu_ms = 0;
};

// Whether wait_for_program reads a run's usage.
extern const bool can_read_run_usage;

// Waits for a started run and gives its exit status as a parent on this
// host sees it, or -1 with a test failure when it did not exit normally.
// Where usage is given, what the run used goes there.
int wait_for_program(std::intptr_t id, run_usage* usage = nullptr);

// Whether a started run has not ended yet; it can still be waited for.
bool is_running(std::intptr_t id);

// Whether this host shows a run that waits in a blocking lock call: Linux
// lists such calls in /proc/locks, and no Windows call shows one.
bool shows_blocked_lock_calls();

// Whether a started run waits in a blocking lock call on file, which it
// makes right after its first try finds the file locked. Where the host
// shows no such call, a run counts as blocked once it has run for three
// times the second it waits in silence.
bool is_blocked_on_lock(std::intptr_t id, const std::filesystem::path& file);

// Takes a shared lock on the whole of an existing file, as a careful reader
// would, and gives a handle for release_lock, or -1 when it cannot.
std::intptr_t hold_shared_lock(const std::filesystem::path& file);
void release_lock(std::intptr_t lock);

#endif
