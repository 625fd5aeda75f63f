#include "program_run.h"

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

const char host_line_end[] = "\n";
const bool can_limit_resources = true;
const bool can_read_run_usage = true;
const int cannot_open_status = 55;
const int cannot_write_status = 255;

// The seccomp filter that refuses threads looks at the clone flags, which
// are clone's second argument on s390x and its first elsewhere, and must
// name the machine whose system calls it filters.
#if defined(__x86_64__)
static constexpr std::uint32_t filtered_arch = AUDIT_ARCH_X86_64;
static constexpr int clone_flags_argument = 0;
#elif defined(__aarch64__)
static constexpr std::uint32_t filtered_arch = AUDIT_ARCH_AARCH64;
static constexpr int clone_flags_argument = 0;
#elif defined(__s390x__)
static constexpr std::uint32_t filtered_arch = AUDIT_ARCH_S390X;
static constexpr int clone_flags_argument = 1;
#else
static constexpr std::uint32_t filtered_arch = 0;
static constexpr int clone_flags_argument = 0;
#endif

// A kernel without seccomp answers EINVAL.
const bool can_refuse_threads =
    filtered_arch != 0 && prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != -1;

bool runs_as_root()
{
    return geteuid() == 0;
}

// The low 32 bits of a system call's argument, where CLONE_THREAD is.
static constexpr std::uint32_t low_word_of_argument(int argument)
{
    return static_cast<std::uint32_t>(
        offsetof(seccomp_data, args) + 8 * argument +
        (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0));
}

// clone3 fails with ENOSYS, as on a kernel before 5.3, and a clone with
// CLONE_THREAD with EPERM; every other call, a fork's clone included, is
// let through.
static const sock_filter thread_refusal[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, filtered_arch, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
             low_word_of_argument(clone_flags_argument)),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};

// The statuses of a child that could not become the run: its set-up (the
// standard streams, the directory, the signals, the resource limits)
// failed, or exec did. The program's own statuses are 0, 55 and 255.
static constexpr int setup_failed = 126;
static constexpr int exec_failed = 127;

std::intptr_t start_program(const std::vector<std::string>& argv,
                            const std::filesystem::path& directory,
                            const std::filesystem::path& out,
                            const std::filesystem::path& err,
                            const run_limits* limits, closed_streams closed)
{
    std::vector<char*> pointers;
    for (const std::string& arg : argv)
        pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    const std::string out_path = out.string();
    const std::string err_path = err.string();
    const std::string directory_path = directory.string();
    // Only soft limits are set, and only those a row asks for, never above
    // the hard limit: raising that takes privilege, and a user may run the
    // tests under one.
    struct soft_limit {
        decltype(RLIMIT_FSIZE) resource;
        std::uint64_t wanted;
        rlimit limit;
    } soft_limits[] = {
        {RLIMIT_FSIZE, limits ? limits->file_size : 0, {}},
        {RLIMIT_STACK, limits ? limits->stack : 0, {}},
        {RLIMIT_AS, limits ? limits->address_space : 0, {}},
        {RLIMIT_NPROC, limits ? limits->processes : 0, {}},
    };
    for (soft_limit& soft : soft_limits) {
        if (soft.wanted == 0)
            continue;
        if (getrlimit(soft.resource, &soft.limit) != 0)
            return -1;
        soft.limit.rlim_cur =
            std::min<rlim_t>(soft.wanted, soft.limit.rlim_max);
    }
    // The dispositions are set either way: the test runner's own are no
    // guide to what a user's shell gives the program.
    const auto on_size_signal =
        limits && limits->size_signal_ignored ? SIG_IGN : SIG_DFL;
    const bool refuse_threads = limits && limits->threads_refused;
    if (refuse_threads && !can_refuse_threads)
        return -1;
    const sock_fprog refusal = {std::size(thread_refusal),
                                const_cast<sock_filter*>(thread_refusal)};

    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The fork may have come while another thread of the test held a lock
    // (the reader of the FIFO test or of the shared-lock test), so from here
    // on only calls that take none: async-signal-safe ones, and setrlimit
    // and prctl, which POSIX does not list but glibc makes single system
    // calls. The program gets no file of the test's but its standard
    // streams.
    const int out_fd =
        open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd =
        open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 ||
        dup2(err_fd, 2) < 0 || chdir(directory_path.c_str()) != 0 ||
        signal(SIGXFSZ, on_size_signal) == SIG_ERR ||
        signal(SIGPIPE, SIG_DFL) == SIG_ERR)
        _exit(setup_failed);
    for (const soft_limit& soft : soft_limits) {
        if (soft.wanted != 0 && setrlimit(soft.resource, &soft.limit) != 0)
            _exit(setup_failed);
    }
    // A user but root may set a filter only once it has given up gaining
    // privileges by exec, which the run has no use for either.
    if (refuse_threads &&
        (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &refusal) != 0))
        _exit(setup_failed);
    for (int stream = 0; stream <= 2; ++stream) {
        if (is_closed(closed, stream))
            close(stream);
    }
    execv(pointers[0], pointers.data());
    _exit(exec_failed);
}

int wait_for_program(std::intptr_t id, run_usage* usage)
{
    int status = 0;
    rusage used{};
    if (wait4(static_cast<pid_t>(id), &status, 0, &used) != id) {
        ADD_FAILURE() << "wait4 failed";
        return -1;
    }
    if (usage != nullptr) {
        usage->voluntary_switches = used.ru_nvcsw;
        usage->cpu_ms = (used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000LL +
                        (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1000;
    }
    if (!WIFEXITED(status)) {
        ADD_FAILURE() << "the program did not exit: wait status " << status;
        return -1;
    }
    const int exit_status = WEXITSTATUS(status);
    if (exit_status == setup_failed || exit_status == exec_failed)
        ADD_FAILURE() << "the run could not be started: status " << exit_status
                      << " from its set-up in the test";
    return exit_status;
}

bool is_running(std::intptr_t id)
{
    siginfo_t info{};
    // WNOWAIT leaves a run that has ended to wait_for_program.
    return waitid(P_PID, static_cast<id_t>(id), &info,
                  WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

bool shows_blocked_lock_calls()
{
    return std::filesystem::exists("/proc/locks");
}

// Only the inode is compared: a run under strace is the tracer's child, not
// the process started, and on an overlay file system the device listed is
// not the one stat gives. No other program locks a test's files.
bool is_blocked_on_lock(std::intptr_t, const std::filesystem::path& file)
{
    struct stat status;
    if (stat(file.c_str(), &status) != 0)
        return false;
    const std::string inode = ":" + std::to_string(status.st_ino);
    // A blocked call is listed after the lock that blocks it, as
    // "1: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF".
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, arrow, kind, advisory, mode, pid, device_inode;
        words >> number >> arrow >> kind >> advisory >> mode >> pid >>
            device_inode;
        if (arrow == "->" && device_inode.size() > inode.size() &&
            device_inode.compare(device_inode.size() - inode.size(),
                                 inode.size(), inode) == 0)
            return true;
    }
    return false;
}

std::intptr_t hold_shared_lock(const std::filesystem::path& file)
{
    // A run started later must not inherit the lock.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_SH) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void release_lock(std::intptr_t lock)
{
    close(static_cast<int>(lock));
}
