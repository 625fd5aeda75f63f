/*
 * Runs the built program as a user would, in a fresh scratch directory per test, and checks what
 * it leaves. SetUp creates base, the work directory beneath it and the path of kelp.dat. start, or
 * start_command, empties the run's output files and launches it. finish waits for the run and
 * reads back its status, streams and usage. The polling helpers wait at most a minute, checking
 * every 5 ms, and stop early once a run has ended or never started.
 */
#include "end_to_end.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "program_command.h"
#include "sample_source.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

const char usage_text[] = "Usage : zazoved <n>\n"
                          "The aim of this utility is to produce a sample\n"
                          "data file containing values used by some of the\n"
                          "test programs of VESK. The number of desired \n"
                          "values is defined by parameter <n>.\n"
                          "\n"
                          "The data file name is \"kelp.dat\".\n";

const char cannot_open[] = "\nCan't open \"kelp.dat\".\n";
const char cannot_write[] = "\nCan't write \"kelp.dat\".\n";
const char waiting_notice[] =
    "\nWaiting for \"kelp.dat\": another program holds a lock on it.\n";

const char count_5_file[] = "5\n"
                            "-0.489441\n"
                            "-0.496033\n"
                            "-0.164846\n"
                            "-0.466735\n"
                            "-0.144276\n";

// Each '\n' becomes host_line_end, so expected texts compare byte for byte with what the run wrote
// in text mode; if host_line_end is "\r\n", "5\n" becomes "5\r\n".
std::string host_text(const std::string& text)
{
    std::string host;
    for (const char c : text) {
        if (c == '\n')
            host += host_line_end;
        else
            host += c;
    }
    return host;
}

std::string expected_file(int count)
{
    std::string text = std::to_string(count) + "\n";
    // This replays next_random's steps from a local state, so the process's own generator is left
    // untouched; the state is advanced before each draw, so the first value comes from the state
    // after one step, not from the initial state.
    std::uint32_t state = initial_random_state;
    for (int i = 0; i < count; ++i) {
        state = next_random_state(state);
        // A value in [-0.5, +0.5] printed with %f takes at most "-0.500000\n", 10 characters plus
        // the terminator, well within 32.
        char line[32];
        std::snprintf(line, sizeof line, "%f\n",
                      sample_of_random(random_of_state(state)));
        text += line;
    }
    return host_text(text);
}

std::string read_file(const fs::path& path)
{
    // Binary mode keeps line ends as they are on disk; a file that cannot be opened reads as "".
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& content)
{
    // The temporary stream truncates the file and is closed at the end of the statement, so the
    // content is flushed before the function returns.
    std::ofstream(path, std::ios::binary) << content;
}

long long milliseconds_since(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - since)
        .count();
}

bool within_a_minute(const std::function<bool()>& done)
{
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // done is checked before the deadline, so a condition that already holds returns at once
    // without sleeping.
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void expect_said_in_time(std::chrono::steady_clock::time_point started,
                         long long said_by)
{
    const long long said_after = milliseconds_since(started);
    // Less than 950 ms means the notice came before the run's quiet second was over.
    EXPECT_GE(said_after, 950) << "ms from the run's start";
    EXPECT_LT(said_after, said_by) << "ms from the run's start";
}

bool starts_under_memory_limits()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#else
    // The program's command names the emulator before the program.
    return std::size(program_command) == 1;
#endif
}

std::string why_threads_cannot_be_refused()
{
    // The first reason that applies is returned; "" lets the refused column run.
    if (!can_refuse_threads)
        return "the harness cannot refuse a run its threads on this host";
    // The program's command names the emulator before the program.
    if (std::size(program_command) > 1)
        return "the program runs under an emulator, which needs threads of "
               "its own";
#if defined(__SANITIZE_THREAD__)
    return "ThreadSanitizer starts a thread of its own in every program";
#else
    return "";
#endif
}

std::string column_name(threads column)
{
    return column == threads::allowed ? "with_a_thread" : "without_a_thread";
}

std::string test_name(const std::string& what)
{
    std::string name;
    bool gap = false;
    for (const char c : what) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9');
        if (kept && gap && !name.empty())
            name += '_';
        if (kept)
            name += c;
        // Only the previous character decides, so a run of separators gives one underscore and
        // leading or trailing ones give none: "a link to /dev/null" becomes "a_link_to_dev_null".
        gap = !kept;
    }
    return name;
}

void expect_waited(const run_usage& usage, bool tried_again)
{
    if (!can_read_run_usage)
        return;
    if (tried_again) {
        // About 900 wakes and 25 ms measured; a loop without a sleep makes
        // no voluntary switch and uses the whole second.
        EXPECT_GE(usage.voluntary_switches, 300)
            << "times the run woke while it timed its second";
        EXPECT_LE(usage.voluntary_switches, 3000)
            << "times the run woke while it timed its second";
        EXPECT_LT(usage.cpu_ms, 500) << "ms of processor time";
    } else {
        // About 3 measured.
        EXPECT_LT(usage.voluntary_switches, 100)
            << "times the run woke while it waited in the call that blocks";
    }
}

::testing::AssertionResult same_bytes(const std::string& actual,
                                      const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    // at ends as the length of the common prefix, never past the shorter string; for "5\n-0.48\n"
    // against "5\n-0.49\n" it is 6, rfind finds the '\n' at 1, from is 2, and the lines shown are
    // "-0.49" and "-0.48".
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() &&
           actual[at] == expected[at])
        ++at;
    // The line that holds byte `at` starts after the newline before it
    // (npos + 1 wraps to 0 on the first line).
    const std::size_t from = at == 0 ? 0 : expected.rfind('\n', at - 1) + 1;
    const auto line_of = [from](const std::string& text) {
        // from is never past at, so substr cannot throw; a last line without '\n' is taken whole,
        // since the count npos - from is clamped.
        return text.substr(from, text.find('\n', from) - from);
    };
    return ::testing::AssertionFailure()
           << "sizes " << actual.size() << " and " << expected.size()
           << ", first difference at byte " << at << ": line \""
           << line_of(actual) << "\" instead of \"" << line_of(expected) << '"';
}

void expect_streams(const run_result& result, closed_streams closed,
                    const std::string& err)
{
    if (!is_closed(closed, 1)) {
        // Streams are picked by descriptor number: 1 for standard output, 2 for standard error.
        EXPECT_EQ(result.out, "") << "on standard output";
    }
    if (!is_closed(closed, 2)) {
        EXPECT_EQ(result.err, err) << "on standard error";
    }
}

void zazoved::SetUp()
{
    base = make_scratch_directory();
    // The run's stream files go in base, outside work, so they never appear among the files the
    // run sees.
    work = base / "work";
    fs::create_directory(work);
    data = work / "kelp.dat";
}

void zazoved::TearDown()
{
    fs::remove_all(base);
}

started_run zazoved::start(const std::vector<std::string>& args,
                           const std::string& name, const run_limits* limits,
                           closed_streams closed)
{
    // The command is the program's path, after the emulator that runs it
    // when it was built for another machine.
    std::vector<std::string> argv(std::begin(program_command),
                                  std::end(program_command));
    // The test's arguments follow the emulator and program words.
    argv.insert(argv.end(), args.begin(), args.end());
    return start_command(argv, name, limits, closed);
}

started_run zazoved::start_command(const std::vector<std::string>& argv,
                                   const std::string& name,
                                   const run_limits* limits,
                                   closed_streams closed)
{
    // The id is -1 until the program starts; each name gets its own pair of files.
    started_run run{-1, base / (name + ".out"), base / (name + ".err")};
    // What an earlier run of that name said must not pass for this one's.
    write_file(run.out, "");
    write_file(run.err, "");
    run.id = start_program(argv, work, run.out, run.err, limits, closed);
    // EXPECT rather than ASSERT: the run is still returned, and finish turns an id of -1 into
    // status -1 without waiting.
    EXPECT_NE(run.id, -1) << "the program could not be started";
    return run;
}

run_result zazoved::finish(const started_run& run)
{
    if (run.id == -1)
        return {-1, "", "", {}};
    run_usage usage;
    // The streams are read only after the wait, so they hold all the run wrote.
    const int status = wait_for_program(run.id, &usage);
    return {status, read_file(run.out), read_file(run.err), usage};
}

run_result zazoved::run(const std::vector<std::string>& args,
                        const run_limits* limits)
{
    return finish(start(args, "run", limits));
}

void zazoved::wait_until_waiting(const started_run& run)
{
    const bool said_or_ended = within_a_minute([&] {
        // The standard error must equal the notice exactly, so any other text stops the wait from
        // ending early; an ended run stops it too.
        return run.id == -1 || !is_running(run.id) ||
               read_file(run.err) == host_text(waiting_notice);
    });
    EXPECT_TRUE(said_or_ended)
        << "the run did not say that it waits; its standard error holds \""
        << read_file(run.err) << '"';
}

void zazoved::wait_until_blocked(const started_run& run)
{
    const bool blocked_or_ended = within_a_minute([&] {
        return run.id == -1 || !is_running(run.id) ||
               is_blocked_on_lock(run.id, data);
    });
    EXPECT_TRUE(blocked_or_ended) << "the run did not wait for the lock";
}

void zazoved::wait_past_the_notice(
    const started_run& run, closed_streams closed,
    std::chrono::steady_clock::time_point started, long long said_by,
    bool says_it)
{
    if (says_it && !is_closed(closed, 2)) {
        wait_until_waiting(run);
        return;
    }
    wait_until_blocked(run);
    // A run that has ended returns at once rather than sleeping until said_by.
    if (run.id != -1 && is_running(run.id))
        std::this_thread::sleep_until(started +
                                      std::chrono::milliseconds(said_by));
}

void zazoved_waits::SetUp()
{
    zazoved::SetUp();
    const std::string why_not = why_threads_cannot_be_refused();
    // Only the refused column is skipped; the allowed column runs everywhere.
    if (GetParam() == threads::refused && !why_not.empty())
        GTEST_SKIP() << why_not;
}

const run_limits* zazoved_waits::column_limits() const
{
    // The limits are built once, default limits with threads refused, and the pointer stays valid
    // for every test of the suite.
    static const run_limits no_thread = in_column({}, threads::refused);
    return GetParam() == threads::refused ? &no_thread : nullptr;
}

long long zazoved::latest_notice()
{
    const auto started = std::chrono::steady_clock::now();
    const run_result result = finish(start({"5"}, "unhindered"));
    EXPECT_EQ(result.status, 0) << "a run that waits for nothing failed";
    // The time spans launch to exit, start-up included; a run taking 300 ms gives 2300 ms.
    return milliseconds_since(started) + 2000;
}
