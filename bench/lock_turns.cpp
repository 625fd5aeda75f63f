// How fast runs take their turns on the lock of kelp.dat, for each program
// named, measured in turn so that a change in the machine's load falls on
// all alike:
// - the time from another program letting go of its lock, 100 to 110 ms
//   into a run's wait, to that run's end with the whole file written;
// - the time of 5 and of 20 runs of the largest file started at once,
//   against the same runs one after another.
// Usage: lock_turns repeats program...   (in a directory of its own)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using clock_type = std::chrono::steady_clock;

static double milliseconds_since(clock_type::time_point since)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - since)
        .count();
}

static pid_t start(const char* program, const char* count)
{
    char* argv[] = {const_cast<char*>(program), const_cast<char*>(count),
                    nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
        std::perror(program);
        std::exit(1);
    }
    return pid;
}

static void finish(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "lock_turns: a run failed\n");
        std::exit(1);
    }
}

// The lock is let go `into_wait` after the run starts; spread over 10 ms,
// it falls on every moment of a wait that polls every 10 ms.
static double handover(const char* program, std::chrono::microseconds into_wait)
{
    const int fd = open("kelp.dat", O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || flock(fd, LOCK_SH) != 0) {
        std::perror("kelp.dat");
        std::exit(1);
    }
    const pid_t run = start(program, "5");
    std::this_thread::sleep_for(into_wait);
    const auto let_go = clock_type::now();
    close(fd);
    finish(run);
    return milliseconds_since(let_go);
}

static double runs_of_the_largest_file(const char* program, int runs,
                                       bool at_once)
{
    const auto started = clock_type::now();
    std::vector<pid_t> pids;
    for (int i = 0; i < runs; ++i) {
        pids.push_back(start(program, "32767"));
        if (!at_once)
            finish(pids.back());
    }
    if (at_once) {
        for (const pid_t pid : pids)
            finish(pid);
    }
    return milliseconds_since(started);
}

// The value below which `share` of the values lie.
static double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * (values.size() - 1))];
}

// The times of one program, in milliseconds, a value per repeat.
struct turn_times {
    std::vector<double> handover;
    std::vector<double> at_once[2], in_turn[2]; // for each crowd
};

int main(int argc, char* argv[])
{
    const int repeats = argc > 2 ? std::atoi(argv[1]) : 0;
    if (repeats < 1) {
        std::fprintf(stderr, "usage: lock_turns repeats program...\n");
        return 2;
    }
    const std::vector<std::string> programs(argv + 2, argv + argc);
    const int crowds[2] = {5, 20};
    std::vector<turn_times> times(programs.size());
    for (int r = 0; r < repeats; ++r) {
        for (std::size_t p = 0; p < programs.size(); ++p) {
            const char* program = programs[p].c_str();
            times[p].handover.push_back(handover(
                program,
                std::chrono::microseconds(100000 + r * 10000 / repeats)));
            for (int c = 0; c < 2; ++c) {
                times[p].at_once[c].push_back(
                    runs_of_the_largest_file(program, crowds[c], true));
                times[p].in_turn[c].push_back(
                    runs_of_the_largest_file(program, crowds[c], false));
            }
        }
    }
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const turn_times& t = times[p];
        std::printf("%s, medians of %d:\n", programs[p].c_str(), repeats);
        std::printf("  lock let go to the whole file: %.2f ms (90th "
                    "percentile %.2f ms)\n",
                    percentile(t.handover, 0.5), percentile(t.handover, 0.9));
        for (int c = 0; c < 2; ++c) {
            const double at_once = percentile(t.at_once[c], 0.5);
            const double in_turn = percentile(t.in_turn[c], 0.5);
            std::printf("  %d runs of 32767 at once: %.1f ms, one after "
                        "another: %.1f ms, ratio %.2f\n",
                        crowds[c], at_once, in_turn, at_once / in_turn);
        }
    }
}
