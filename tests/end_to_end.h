// What the end-to-end tests share: a fresh directory per test in which the
// built program runs as a user would, the texts it shows, and the files a
// count should give. Expected texts are written with "\n" and turned into
// the host's line ends.
#ifndef ZAZOVED_END_TO_END_H
#define ZAZOVED_END_TO_END_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.h"

extern const char usage_text[];
extern const char cannot_open[];
extern const char cannot_write[];
extern const char waiting_notice[];

// The whole file that "zazoved 5" writes, with "\n" line ends.
extern const char count_5_file[];

// text with each "\n" written as the host writes it in text mode.
std::string host_text(const std::string& text);

// The file a count should give, built from the generator's pure steps and
// the C library's own formatting.
std::string expected_file(int count);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// Compares whole files; a mismatch names the first line that differs
// rather than printing both files.
::testing::AssertionResult same_bytes(const std::string& actual,
                                      const std::string& expected);

// The whole milliseconds from `since` to now.
long long milliseconds_since(std::chrono::steady_clock::time_point since);

// Polls done until it holds or a minute has passed, long enough for the
// slowest emulator to start a run; gives whether it held.
bool within_a_minute(const std::function<bool()>& done);

// Checks, once a run's notice of its wait is seen, that it came about a
// second after the run's start: not before 950 ms, and before said_by (see
// zazoved::latest_notice).
void expect_said_in_time(std::chrono::steady_clock::time_point started,
                         long long said_by);

// Whether the program, as the tests run it, starts under a cap on its
// address space or a stack limit far above the default, as a native
// program does. A sanitizer reserves terabytes of address space at start,
// and qemu-user starts a thread of its own with a stack of the stack limit.
bool starts_under_memory_limits();

// Whether a run may start the thread that times its quiet second. Each
// table of waits runs once each way, as a column: with threads allowed,
// and with the host refusing the run any thread.
enum class threads { allowed, refused };

// Why runs cannot be refused their threads here, or "" where they can.
std::string why_threads_cannot_be_refused();

// The limits a run starts under in a column of a table of waits: `limits`,
// and in the `refused` column no thread.
inline run_limits in_column(run_limits limits, threads column)
{
    limits.threads_refused = column == threads::refused;
    return limits;
}

struct run_result {
    int status;
    std::string out;
    std::string err;
    run_usage usage;
};

// Checks, where the host reads a run's usage, how a run waited out a lock
// held past its second. One that times the second itself (`tried_again`)
// wakes about every millisecond of it and uses little processor time, not
// the whole second of a loop that never sleeps; any other waits in the
// call that blocks, and wakes a few times at most.
void expect_waited(const run_usage& usage, bool tried_again);

// Checks what a run showed on the standard streams it had: nothing on
// standard output, and err on standard error. A stream the run started
// without shows nothing whatever the run did, so it is not looked at.
void expect_streams(const run_result& result, closed_streams closed,
                    const std::string& err);

// The err of a row whose run starts without standard error: nothing there
// can be seen.
inline const std::string not_seen;

// A run that has been started and not yet waited for.
struct started_run {
    std::intptr_t id;
    std::filesystem::path out, err;
};

class zazoved : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the program in `work`; runs started together need each its
    // own name for the files that take their standard streams.
    started_run start(const std::vector<std::string>& args,
                      const std::string& name = "run",
                      const run_limits* limits = nullptr,
                      closed_streams closed = closed_streams::none);
    // Starts a whole command line in `work`, the program's among its words.
    started_run start_command(const std::vector<std::string>& argv,
                              const std::string& name = "run",
                              const run_limits* limits = nullptr,
                              closed_streams closed = closed_streams::none);
    run_result finish(const started_run& run);
    run_result run(const std::vector<std::string>& args,
                   const run_limits* limits = nullptr);

    // Waits until the run has said that it waits for a lock, or has ended;
    // a test failure when neither comes.
    void wait_until_waiting(const started_run& run);

    // Waits until the run is blocked in its lock call on "kelp.dat", which
    // comes right after its first try, or has ended; a test failure when
    // neither comes.
    void wait_until_blocked(const started_run& run);

    // Waits until a run that waits for a lock has said so, or has ended. A
    // run without standard error cannot be seen to say it, nor can one that
    // is to say nothing (`says_it` false), so such a run is waited for until
    // it is blocked in its lock call and then, while it goes on, until
    // said_by milliseconds past `started` (see latest_notice): by then it
    // has said it, wherever the words went.
    void wait_past_the_notice(const started_run& run, closed_streams closed,
                              std::chrono::steady_clock::time_point started,
                              long long said_by, bool says_it = true);

    // The latest that a run waiting for a lock may say so, in milliseconds
    // from its start: two seconds past what a run that waits for nothing
    // takes here, from its start to its end. Under an emulator that
    // start-up is most of a run's time, and it is not taken for the wait,
    // so a notice at twice the second fails on every host. Writes
    // "kelp.dat".
    long long latest_notice();

    std::filesystem::path base, work, data;
};

// A table of waits, run in both columns: GetParam() says whether the run
// may start threads. The `refused` column skips, with the reason, where
// runs cannot be refused threads.
class zazoved_waits : public zazoved,
                      public ::testing::WithParamInterface<threads>
{
  protected:
    void SetUp() override;

    // The limits of a run of this column: none, or no thread.
    const run_limits* column_limits() const;
};

// The columns' names in a test's name.
std::string column_name(threads column);

// A row's description as a test's name: its letters and digits, with one
// underscore for each run of anything else.
std::string test_name(const std::string& what);

inline void PrintTo(threads column, std::ostream* out)
{
    *out << column_name(column);
}

#endif
