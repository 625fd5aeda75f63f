#include "program_run.h"

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

const char host_line_end[] = "\n";
const bool can_limit_file_size = true;

std::intptr_t start_program(const std::vector<std::string>& argv,
                            const std::filesystem::path& directory,
                            const std::filesystem::path& out,
                            const std::filesystem::path& err,
                            const file_size_cap* cap)
{
    std::vector<char*> pointers;
    for (const std::string& arg : argv)
        pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    const std::string out_path = out.string();
    const std::string err_path = err.string();
    const std::string directory_path = directory.string();
    const rlim_t size = cap ? cap->bytes : RLIM_INFINITY;
    const rlimit limit{size, size};
    // The disposition is set either way: the test runner's own is no guide
    // to what a user's shell gives the program.
    const auto on_size_signal = cap && cap->signal_ignored ? SIG_IGN : SIG_DFL;

    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Only async-signal-safe calls from here on; 126 and 127 tell a failed
    // set-up from the program's own statuses.
    const int out_fd =
        open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd =
        open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 ||
        dup2(err_fd, 2) < 0 || chdir(directory_path.c_str()) != 0 ||
        signal(SIGXFSZ, on_size_signal) == SIG_ERR ||
        setrlimit(RLIMIT_FSIZE, &limit) != 0)
        _exit(126);
    execv(pointers[0], pointers.data());
    _exit(127);
}

int wait_for_program(std::intptr_t id)
{
    int status = 0;
    if (waitpid(static_cast<pid_t>(id), &status, 0) != id) {
        ADD_FAILURE() << "waitpid failed";
        return -1;
    }
    if (!WIFEXITED(status)) {
        ADD_FAILURE() << "the program did not exit: wait status " << status;
        return -1;
    }
    return WEXITSTATUS(status);
}

int reported_status(int status)
{
    return status & 0xFF;
}
