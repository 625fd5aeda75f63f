// Runs the built program in a fresh directory and checks all it shows: the
// exit status, both standard streams and the bytes of "kelp.dat".
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "end_to_end.h"

namespace fs = std::filesystem;

TEST_F(zazoved, usage_text_when_there_is_no_usable_count)
{
    const std::vector<std::vector<std::string>> arg_lists = {
        {},
        {"5", "6"},
        {"0"},
        {"-5"},
        {"abc"},
        {""},
        {"32768"},
        {"65536"},
        {"65537"},
        {"70000"},
        {"-65535"},
        {"4294967297"},
        {"99999999999999999999999999"},
    };
    for (const auto& args : arg_lists) {
        const std::string shown =
            args.empty() ? "no argument" : '"' + args[0] + "\" ...";
        SCOPED_TRACE(shown + ", " + std::to_string(args.size()) +
                     " argument(s)");

        fs::remove(data);
        run_result result = run(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, host_text(usage_text));
        EXPECT_FALSE(fs::exists(data)) << "a file was created";

        write_file(data, "old content\n");
        result = run(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, host_text(usage_text));
        EXPECT_EQ(read_file(data), "old content\n");
    }
}

// Values are written in 16 KiB blocks: the first holds the count line and,
// after a count of four digits, up to 1637 values; each later one holds
// 1638. The counts around those edges fill a block exactly or leave one
// line to the next.
TEST_F(zazoved, writes_the_count_and_that_many_values)
{
    const struct {
        const char* arg;
        int count;
    } cases[] = {
        {"1", 1},       {" 12", 12},    {"+7", 7},      {"10abc", 10},
        {"007", 7},     {"1636", 1636}, {"1637", 1637}, {"1638", 1638},
        {"3274", 3274}, {"3275", 3275}, {"3276", 3276}, {"32767", 32767},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("argument \"") + c.arg + '"');
        const run_result result = run({c.arg});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(same_bytes(read_file(data), expected_file(c.count)));
    }
}

TEST_F(zazoved, count_5_file_byte_for_byte)
{
    EXPECT_EQ(run({"5"}).status, 0);
    EXPECT_EQ(read_file(data), host_text(count_5_file));
    // As on MS-DOS, each of the six line ends takes two bytes on Windows.
    if (std::string(host_line_end) == "\r\n") {
        EXPECT_EQ(read_file(data).size(), 58u);
    }
}

// An old file of any size is emptied, also one beyond 2 GiB on a host whose
// offsets are 32 bits unless the build asks for more. That one is sparse,
// and made only where the file system and the file-size limit allow it.
TEST_F(zazoved, replaces_a_longer_old_file_whole)
{
    const struct {
        const char* what;
        std::uintmax_t size;
    } cases[] = {
        {"100000 bytes", 100000},
        {"3 GiB, sparse", std::uintmax_t{3} << 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(data, "x");
        std::error_code error;
        fs::resize_file(data, c.size, error);
        if (error || fs::file_size(data, error) != c.size)
            GTEST_SKIP() << "no old file of " << c.what << " here";
        EXPECT_EQ(run({"1"}).status, 0);
        EXPECT_EQ(read_file(data), host_text("1\n-0.489441\n"));
    }
}

TEST_F(zazoved, reruns_are_identical_and_smaller_counts_are_prefixes)
{
    ASSERT_EQ(run({"1000"}).status, 0);
    const std::string first = read_file(data);
    ASSERT_EQ(run({"1000"}).status, 0);
    EXPECT_TRUE(same_bytes(read_file(data), first));

    ASSERT_EQ(run({"10"}).status, 0);
    const std::string small = read_file(data);
    const std::string small_values = small.substr(small.find('\n'));
    const std::string first_values = first.substr(first.find('\n'));
    EXPECT_EQ(small.substr(0, small.find('\n') + 1), host_text("10\n"));
    EXPECT_EQ(first_values.compare(0, small_values.size(), small_values), 0);
}

// Runs started at once in one directory take turns: each empties the file
// only once the other has finished with it, so once both are done the file
// is one run's whole output. With the lock taken out, 3 to 45 of each 50
// pairs mixed in the runs measured.
TEST_F(zazoved, runs_at_once_leave_one_whole_file)
{
    const struct {
        const char* first;
        const char* second;
    } pairs[] = {
        {"32767", "5"},
        {"5", "32767"},
        {"32767", "20000"},
        {"20000", "32767"},
    };
    const int tries = 50;
    for (const auto& pair : pairs) {
        SCOPED_TRACE(std::string("zazoved ") + pair.first + " and zazoved " +
                     pair.second);
        const std::string first_file = expected_file(std::stoi(pair.first));
        const std::string second_file = expected_file(std::stoi(pair.second));
        int mixed = 0;
        for (int i = 0; i < tries; ++i) {
            const started_run first = start({pair.first}, "first");
            const started_run second = start({pair.second}, "second");
            const run_result first_result = finish(first);
            const run_result second_result = finish(second);
            EXPECT_EQ(first_result.status, 0);
            EXPECT_EQ(first_result.err, "");
            EXPECT_EQ(second_result.status, 0);
            EXPECT_EQ(second_result.err, "");
            const std::string file = read_file(data);
            mixed += file != first_file && file != second_file;
        }
        EXPECT_EQ(mixed, 0) << "of " << tries << " tries";
    }
}

// A reader that holds a shared lock on kelp.dat while it reads sees only
// whole files, never one that a run has emptied or half written: a run
// holds its exclusive lock from before it empties the file until it has
// closed it. The reader reads over and over, with a pause that leaves a
// run's tries free, while runs of 32767 and 5 take turns. Of the 550 to
// 2900 reads of a test, natively, under Wine and under qemu-user, 17 to 51
// were torn with the run's lock taken out, and 3 to 186 with the lock let
// go once the file was emptied.
TEST_F(zazoved, reader_holding_a_shared_lock_sees_only_whole_files)
{
    const std::string old = "old content\n";
    const std::string large = expected_file(32767);
    const std::string small = expected_file(5);
    write_file(data, old);
    std::atomic<bool> runs_done{false};
    int reads = 0, unlocked = 0, torn = 0;
    std::size_t torn_size = 0;
    std::thread reader([&] {
        while (!runs_done) {
            const std::intptr_t lock = hold_shared_lock(data);
            if (lock == -1) {
                ++unlocked;
                continue;
            }
            const std::string file = read_file(data);
            release_lock(lock);
            ++reads;
            if (file != old && file != large && file != small) {
                ++torn;
                torn_size = file.size();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const int runs = 100;
    for (int i = 0; i < runs; ++i) {
        const run_result result = run({i % 2 == 0 ? "32767" : "5"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
    }
    runs_done = true;
    reader.join();
    EXPECT_EQ(unlocked, 0) << "times the reader could not lock kelp.dat";
    EXPECT_EQ(torn, 0) << "of " << reads << " reads, the last of " << torn_size
                       << " bytes";
}

// A run wants the file to itself, so it waits while another program holds
// even a shared lock on it, and touches nothing until the lock is gone. It
// waits in the lock call, so a lock let go the moment the run is seen
// waiting there is the run's at once, in silence; a run that slept between
// tries would be seen there only once it had said that it waits. A lock
// held for a moment, as for another run's turn, passes in silence too. Either
// way the run has ended well before its second would be over: a run that
// went on timing it once the lock was its own would end no sooner than a
// second past its first try. A longer wait is said, once, while it lasts,
// after about a second: not before 950 ms from the run's start, since a timer
// never ends early and Windows's clock ticks every 15.6 ms at most, and
// within two seconds past a run's start-up, so that a notice at 0.8 s or at
// twice the second fails on every host. So it is where the host starts no
// thread for the run, or none with the stack glibc gives by default, under
// the limits a caller set. A run with its thread waits in the call that
// blocks; one without tries again every millisecond of the second, and then
// blocks. A caller may have closed any of the standard streams (`2>&-`, a
// daemon): the run still writes the file, and a notice to a closed standard
// error goes nowhere rather than into the file another program holds, which
// only the file's bytes can show; such a run times no second, so it only
// blocks. With standard input and error closed, the file opens as
// descriptor 0 and must move past standard error, not just to the first
// free descriptor.
enum class lock_held { for_0_3_s, until_blocked, past_the_notice };

struct lock_wait {
    const char* what;
    lock_held held;
    closed_streams closed;
    run_limits limits;
    std::string err;
};

static void PrintTo(const lock_wait& row, std::ostream* out)
{
    *out << row.what;
}

static std::vector<lock_wait> lock_waits()
{
    constexpr lock_held for_0_3_s = lock_held::for_0_3_s;
    constexpr lock_held past_the_notice = lock_held::past_the_notice;
    constexpr closed_streams none = closed_streams::none;
    const std::string said = host_text(waiting_notice);
    constexpr std::uint64_t mib = 1 << 20;
    run_limits large_stack_under_a_cap, small_address_space, huge_stack,
        one_process;
    large_stack_under_a_cap.stack = 1024 * mib;
    large_stack_under_a_cap.address_space = 500 * mib;
    small_address_space.address_space = 10 * mib;
    // Far beyond the memory of any machine the tests run on.
    huge_stack.stack = 100 * 1024 * mib;
    // Whoever runs the tests has more than that: a run of a user but root
    // may start no thread.
    one_process.processes = 1;
    return {
        {"a short wait", for_0_3_s, none, {}, ""},
        {"a lock let go once the run waits in the lock call",
         lock_held::until_blocked,
         none,
         {},
         ""},
        {"a long wait", past_the_notice, none, {}, said},
        {"a long wait, standard input closed",
         past_the_notice,
         closed_streams::standard_input,
         {},
         said},
        {"a long wait, standard output closed",
         past_the_notice,
         closed_streams::standard_output,
         {},
         said},
        {"a long wait, standard error closed",
         past_the_notice,
         closed_streams::standard_error,
         {},
         not_seen},
        {"a long wait, standard input and error closed",
         past_the_notice,
         closed_streams::standard_input_and_error,
         {},
         not_seen},
        {"a long wait, all three closed",
         past_the_notice,
         closed_streams::all,
         {},
         not_seen},
        {"a long wait, a stack limit of 1 GiB under an address-space cap of "
         "500 MiB",
         past_the_notice, none, large_stack_under_a_cap, said},
        {"a long wait, an address-space cap of 10 MiB", past_the_notice, none,
         small_address_space, said},
        {"a long wait, a stack limit of 100 GiB", past_the_notice, none,
         huge_stack, said},
        {"a long wait, one process for the user", past_the_notice, none,
         one_process, said},
        {"a short wait, one process for the user", for_0_3_s, none, one_process,
         ""},
    };
}

class zazoved_lock_waits
    : public zazoved,
      public ::testing::WithParamInterface<std::tuple<lock_wait, threads>>
{
};

TEST_P(zazoved_lock_waits, while_another_program_holds_a_lock)
{
    const auto& [c, column] = GetParam();
    const std::string why_not = why_threads_cannot_be_refused();
    if (column == threads::refused && !why_not.empty())
        GTEST_SKIP() << why_not;
    if (c.held == lock_held::until_blocked && !shows_blocked_lock_calls())
        GTEST_SKIP() << "this host shows no run blocked in its lock call";
    if (c.held == lock_held::until_blocked && column == threads::refused)
        GTEST_SKIP() << "a run without a thread waits in the lock call only "
                        "once it has said that it waits, as the long waits "
                        "show";
    const bool memory_limited =
        c.limits.stack != 0 || c.limits.address_space != 0;
    if ((memory_limited || c.limits.processes != 0) && !can_limit_resources)
        GTEST_SKIP() << "this host has no resource limits for a process";
    if (memory_limited && !starts_under_memory_limits())
        GTEST_SKIP() << "the program, as built and run here, cannot start "
                        "under these limits";
    if (c.limits.processes != 0 && column == threads::allowed && runs_as_root())
        GTEST_SKIP() << "root passes a process limit, so the run would get "
                        "its thread all the same";
    // A process limit refuses the thread too.
    const bool gets_no_thread =
        column == threads::refused || c.limits.processes != 0;
    const run_limits limits = in_column(c.limits, column);
    const bool limited =
        column == threads::refused || memory_limited || c.limits.processes != 0;

    const auto said_by = latest_notice();
    write_file(data, "old content\n");
    const std::intptr_t lock = hold_shared_lock(data);
    ASSERT_NE(lock, -1) << "the test could not lock kelp.dat";
    const auto started = std::chrono::steady_clock::now();
    const started_run waiting =
        start({"5"}, "run", limited ? &limits : nullptr, c.closed);
    if (c.held == lock_held::for_0_3_s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else if (c.held == lock_held::until_blocked) {
        wait_until_blocked(waiting);
    } else {
        wait_past_the_notice(waiting, c.closed, started, said_by);
        if (!is_closed(c.closed, 2))
            expect_said_in_time(started, said_by);
    }
    EXPECT_TRUE(is_running(waiting.id)) << "the run did not wait";
    EXPECT_EQ(read_file(data), "old content\n");

    release_lock(lock);
    const run_result result = finish(waiting);
    if (c.held == lock_held::past_the_notice) {
        expect_waited(result.usage, gets_no_thread && !is_closed(c.closed, 2));
    } else {
        EXPECT_LT(milliseconds_since(started), 950)
            << "ms from the run's start to its end";
    }
    EXPECT_EQ(result.status, 0);
    expect_streams(result, c.closed, c.err);
    EXPECT_EQ(read_file(data), host_text(count_5_file));
}

INSTANTIATE_TEST_SUITE_P(
    lock, zazoved_lock_waits,
    ::testing::Combine(::testing::ValuesIn(lock_waits()),
                       ::testing::Values(threads::allowed, threads::refused)),
    [](const auto& info) {
        return test_name(std::get<0>(info.param).what) + "_" +
               column_name(std::get<1>(info.param));
    });

TEST_F(zazoved, cannot_open_leaves_what_is_there)
{
    // Opening a directory for writing fails, even for root.
    fs::create_directory(data);
    write_file(data / "inside", "kept\n");

    const run_result result = run({"5"});
    EXPECT_EQ(result.status, cannot_open_status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, host_text(cannot_open));
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_EQ(read_file(data / "inside"), "kept\n");
}

TEST_F(zazoved, full_disk_is_reported)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full on this host";
    fs::create_symlink("/dev/full", data);
    // 5 values go out in one write, which fails; 32767 fail at the first of
    // their 21 writes, and the run makes no more. The close succeeds either
    // way, so only the failed write can tell.
    for (const char* arg : {"5", "32767"}) {
        SCOPED_TRACE(std::string("argument ") + arg);
        const run_result result = run({arg});
        EXPECT_EQ(result.status, cannot_write_status);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, host_text(cannot_write));
    }
}

// A file-size limit fails the write that crosses it, whatever the caller
// did with the signal that comes with it, and what was written stays.
TEST_F(zazoved, write_stopped_by_a_size_limit_is_reported_and_kept)
{
    if (!can_limit_resources)
        GTEST_SKIP() << "this host has no file-size limit for a process";
    const struct {
        const char* arg;
        int count;
        run_limits limits;
    } cases[] = {
        // the one write of the whole file crosses the limit
        {"100", 100, {500, false}},
        {"100", 100, {500, true}},
        // the first of 21 writes crosses it
        {"32767", 32767, {10000, false}},
        {"32767", 32767, {10000, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            std::string("argument ") + c.arg + ", signal " +
            (c.limits.size_signal_ignored ? "ignored" : "at its default"));
        const run_result result = run({c.arg}, &c.limits);
        EXPECT_EQ(result.status, cannot_write_status);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, host_text(cannot_write));
        EXPECT_TRUE(same_bytes(read_file(data), expected_file(c.count).substr(
                                                    0, c.limits.file_size)));
    }
}
