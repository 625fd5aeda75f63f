// End-to-end tests whose fixtures only a POSIX host has: a file renamed over
// kelp.dat or removed while a run waits, a record lock, a lease, a caller's
// SIGALRM, a FIFO, a symbolic link, file modes, and system calls made to
// fail by strace.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "end_to_end.h"
#include "program_command.h"

namespace fs = std::filesystem;

// Whether a run that times its second itself has found the file held: it
// then wakes every millisecond to try again, as nothing else in a run does.
static bool is_trying_again(std::intptr_t id)
{
    std::ifstream status("/proc/" + std::to_string(id) + "/status");
    for (std::string line; std::getline(status, line);) {
        const std::string name = "voluntary_ctxt_switches:";
        if (line.compare(0, name.size(), name) == 0)
            return std::stol(line.substr(name.size())) >= 20;
    }
    return false;
}

// The tables of waits that follow run with a thread and without one.
INSTANTIATE_TEST_SUITE_P(waits, zazoved_waits,
                         ::testing::Values(threads::allowed, threads::refused),
                         [](const auto& info) {
                             return column_name(info.param);
                         });

// A run that finds kelp.dat replaced, moved or removed once it holds the
// lock starts over with what stands at the name then, and only then: while
// the lock on the file it opened is held, it waits whatever stands at the
// name. What a run that reports success leaves at the name is its whole
// file; a file moved to another name keeps every byte. The wait is said
// once, however many files the run waits for.
TEST_P(zazoved_waits,
       file_swapped_moved_or_removed_during_the_wait_is_written_anew)
{
    enum change_during_wait {
        renamed_over,
        renamed_over_locked,
        moved_away,
        removed
    };
    const fs::path moved = work / "kelp.old";
    const struct {
        const char* what;
        change_during_wait change;
    } cases[] = {
        {"another file renamed over it", renamed_over},
        {"a locked file renamed over it", renamed_over_locked},
        {"the file moved to kelp.old", moved_away},
        {"the file removed", removed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(data, "old content\n");
        const std::intptr_t lock = hold_shared_lock(data);
        ASSERT_NE(lock, -1) << "the test could not lock kelp.dat";
        const started_run waiting = start({"5"}, "run", column_limits());
        wait_until_waiting(waiting);
        std::intptr_t new_lock = -1;
        if (c.change == removed) {
            fs::remove(data);
        } else if (c.change == moved_away) {
            fs::rename(data, moved);
        } else {
            write_file(work / "new.tmp", "replacement\n");
            if (c.change == renamed_over_locked)
                new_lock = hold_shared_lock(work / "new.tmp");
            fs::rename(work / "new.tmp", data);
        }
        const auto at_name = [&] {
            return fs::exists(data) ? read_file(data) : "(no file)";
        };
        const std::string changed = at_name();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(is_running(waiting.id)) << "the run did not wait";
        EXPECT_EQ(at_name(), changed)
            << "the run touched kelp.dat while the old lock was held";
        release_lock(lock);
        if (c.change == renamed_over_locked) {
            ASSERT_NE(new_lock, -1) << "the test could not lock new.tmp";
            // Natively the run has waited for the new file past the point
            // where it would say so again well within this time.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            EXPECT_TRUE(is_running(waiting.id)) << "the run did not wait";
            EXPECT_EQ(read_file(waiting.err), waiting_notice);
            release_lock(new_lock);
        }

        const run_result result = finish(waiting);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, waiting_notice);
        EXPECT_EQ(read_file(data), count_5_file);
        if (c.change == moved_away) {
            EXPECT_EQ(read_file(moved), "old content\n");
        }
    }
}

// Files renamed over kelp.dat while a run waits neither bring its notice
// on nor hold it back: the second it waits in silence is the run's, not
// each file's, and a longer wait is said once, also when more files come
// after it. The run gives up after 100 files, so that it ends where names
// and open files never agree; the last one stays untouched.
TEST_P(zazoved_waits, files_renamed_over_the_one_a_run_waits_for)
{
    if (!shows_blocked_lock_calls())
        GTEST_SKIP() << "no /proc/locks to show that a run waits for a lock";
    enum renamed {
        every_0_2_s_then_freed,
        every_0_25_s_until_said,
        each_once_blocked
    };
    const std::string said = waiting_notice;
    const struct {
        const char* what;
        renamed when;
        int renames; // not for every_0_25_s_until_said
        int status;
        std::string err;
        std::string file;
    } cases[] = {
        {"two files 0.2 s apart, the last one freed at 0.5 s",
         every_0_2_s_then_freed, 2, 0, "", count_5_file},
        {"a file every 0.25 s until the notice", every_0_25_s_until_said, 0, 0,
         said, count_5_file},
        {"99 files after the notice, each once the run blocks on the one "
         "before",
         each_once_blocked, 99, 0, said, count_5_file},
        {"100 files after the notice, each once the run blocks on the one "
         "before",
         each_once_blocked, 100, 55, said + cannot_open, "file 100\n"},
    };
    const auto said_by = latest_notice();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(data, "file 0\n");
        std::intptr_t lock = hold_shared_lock(data);
        ASSERT_NE(lock, -1) << "the test could not lock kelp.dat";
        int renamed = 0;
        // Each file is locked before it takes the name, and the one before
        // freed only then, so the run's next try finds that one gone.
        const auto rename_next = [&] {
            const fs::path next = work / "next.tmp";
            write_file(next, "file " + std::to_string(++renamed) + "\n");
            const std::intptr_t next_lock = hold_shared_lock(next);
            ASSERT_NE(next_lock, -1) << "the test could not lock " << next;
            fs::rename(next, data);
            release_lock(lock);
            lock = next_lock;
        };
        const auto started = std::chrono::steady_clock::now();
        const started_run run = start({"5"}, "run", column_limits());
        if (c.when == every_0_2_s_then_freed) {
            for (int i = 0; i < c.renames; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                rename_next();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else if (c.when == every_0_25_s_until_said) {
            const auto quarter = std::chrono::milliseconds(250);
            auto next = started + quarter;
            // Ends at the notice or at the bound, well within the minute.
            within_a_minute([&] {
                if (read_file(run.err) == said ||
                    milliseconds_since(started) >= said_by)
                    return true;
                if (std::chrono::steady_clock::now() >= next) {
                    rename_next();
                    next += quarter;
                }
                return false;
            });
            const long long said_after = milliseconds_since(started);
            EXPECT_LT(said_after, said_by) << "ms from the run's start";
            EXPECT_GE(renamed, 3) << "too few files renamed before the notice";
        } else {
            wait_until_waiting(run);
            for (int i = 0; i < c.renames; ++i) {
                wait_until_blocked(run);
                ASSERT_TRUE(is_running(run.id))
                    << "the run ended after " << i << " files renamed over it";
                rename_next();
            }
        }
        release_lock(lock);
        const run_result result = finish(run);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(read_file(data), c.file);
    }
}

// A FIFO renamed over the file a run waits for makes the run wait in its
// open for a reader, as a FIFO at the start does. The second runs out
// during that open: the notice comes, and the open goes on.
TEST_P(zazoved_waits, fifo_renamed_over_the_file_a_run_waits_for_is_written)
{
    if (!shows_blocked_lock_calls())
        GTEST_SKIP() << "no /proc/locks to show that a run waits for a lock";
    const auto said_by = latest_notice();
    write_file(data, "old content\n");
    const std::intptr_t lock = hold_shared_lock(data);
    ASSERT_NE(lock, -1) << "the test could not lock kelp.dat";
    const auto started = std::chrono::steady_clock::now();
    const started_run run = start({"5"}, "run", column_limits());
    // A run without a thread waits in the lock call only once it has said
    // that it waits; before that it tries again every millisecond.
    if (GetParam() == threads::allowed) {
        wait_until_blocked(run);
    } else {
        EXPECT_TRUE(within_a_minute([&] { return is_trying_again(run.id); }))
            << "the run did not try the lock again";
    }
    const fs::path fifo = work / "fifo.tmp";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << "mkfifo: errno " << errno;
    fs::rename(fifo, data);
    release_lock(lock);
    wait_until_waiting(run);
    expect_said_in_time(started, said_by);
    EXPECT_TRUE(is_running(run.id)) << "the run did not wait for a reader";

    // Opened without blocking, so that a run that never opens the FIFO
    // fails the test within a minute rather than hanging it; the run's
    // close ends the reading.
    const int fd = open(data.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "open: errno " << errno;
    std::string got;
    char bytes[4096];
    pollfd readable = {fd, POLLIN, 0};
    for (ssize_t n; poll(&readable, 1, 60000) > 0 &&
                    (n = read(fd, bytes, sizeof bytes)) > 0;)
        got.append(bytes, static_cast<std::size_t>(n));
    close(fd);
    const run_result result = finish(run);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, waiting_notice);
    EXPECT_EQ(got, count_5_file);
}

// Other ways for another program to hold kelp.dat. On Linux, on a local
// file system, record locks are a mechanism apart from flock: a run does
// not wait for one. A lease makes the open for writing wait until its
// holder lets go, and that wait is said like the lock's, once, after about
// a second.
TEST_P(zazoved_waits, record_lock_is_not_waited_for_and_a_lease_is)
{
    enum hold { record_lock, read_lease };
    const struct {
        const char* what;
        hold held;
        std::string err;
    } cases[] = {
        {"a record lock", record_lock, ""},
        {"a read lease", read_lease, waiting_notice},
    };
    const auto said_by = latest_notice();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(data, "old content\n");
        const int fd =
            open(data.c_str(),
                 (c.held == read_lease ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        ASSERT_GE(fd, 0) << "open: errno " << errno;
        // The kernel tells a lease's holder to let go with SIGIO, which
        // would end the test.
        const auto saved_sigio = std::signal(SIGIO, SIG_IGN);
        if (c.held == read_lease) {
            if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
                close(fd);
                std::signal(SIGIO, saved_sigio);
                GTEST_SKIP() << "no lease on this file system: errno " << errno;
            }
        } else {
            struct flock whole_file = {};
            whole_file.l_type = F_WRLCK;
            whole_file.l_whence = SEEK_SET;
            ASSERT_EQ(fcntl(fd, F_SETLK, &whole_file), 0) << "errno " << errno;
        }

        const auto started = std::chrono::steady_clock::now();
        const started_run run = start({"5"}, "run", column_limits());
        if (c.err.empty()) {
            EXPECT_TRUE(within_a_minute([&] { return !is_running(run.id); }))
                << "the run waited for a " << c.what;
        } else {
            wait_until_waiting(run);
            expect_said_in_time(started, said_by);
            EXPECT_TRUE(is_running(run.id)) << "the run did not wait";
            EXPECT_EQ(read_file(data), "old content\n");
        }
        close(fd);
        const run_result result = finish(run);
        std::signal(SIGIO, saved_sigio);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(read_file(data), count_5_file);
    }
}

// Whatever a caller did with SIGALRM before it started the run is left as
// it was, and survives exec: a signal blocked, pending or ignored, an
// interval timer. So a long wait is said all the same, once, after about a
// second, and a caller's SIGALRM, from its timer or sent, ends a waiting
// run as it ends any program that does not catch it, leaving the old file
// as it was. Each caller is a Perl script that does what the row says, then
// execs the run.
TEST_F(zazoved, sigalrm_stays_as_the_caller_set_it)
{
    const char perl[] = "/usr/bin/perl";
    if (!fs::exists(perl))
        GTEST_SKIP() << "no " << perl << " to play the caller";
    const auto said_by = latest_notice();
    // A timer that runs out after the latest notice.
    const std::string timer_seconds = std::to_string(said_by / 1000 + 1);
    const struct {
        const char* what;
        std::string caller; // Perl, with $alarm the set of SIGALRM alone
        bool sent_after_the_notice;
        bool ended_by_sigalrm;
    } cases[] = {
        {"SIGALRM blocked", "sigprocmask(SIG_BLOCK, $alarm)", false, false},
        {"SIGALRM ignored", "$SIG{ALRM} = 'IGNORE'", false, false},
        {"SIGALRM blocked and ignored",
         "sigprocmask(SIG_BLOCK, $alarm); $SIG{ALRM} = 'IGNORE'", false, false},
        {"SIGALRM blocked, one pending",
         "sigprocmask(SIG_BLOCK, $alarm); kill 'ALRM', $$", false, false},
        {"an interval timer", "alarm " + timer_seconds, false, true},
        {"SIGALRM sent once the run has said that it waits", "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(data, "old content\n");
        const std::intptr_t lock = hold_shared_lock(data);
        ASSERT_NE(lock, -1) << "the test could not lock kelp.dat";
        std::vector<std::string> argv = {
            perl, "-MPOSIX", "-e",
            "my $alarm = POSIX::SigSet->new(SIGALRM); " + c.caller +
                "; exec {$ARGV[0]} @ARGV or exit 127"};
        argv.insert(argv.end(), std::begin(program_command),
                    std::end(program_command));
        argv.push_back("5");
        const auto started = std::chrono::steady_clock::now();
        const started_run waiting = start_command(argv);

        wait_until_waiting(waiting);
        expect_said_in_time(started, said_by);
        if (c.sent_after_the_notice)
            kill(static_cast<pid_t>(waiting.id), SIGALRM);
        if (c.ended_by_sigalrm) {
            EXPECT_TRUE(within_a_minute([&] {
                return !is_running(waiting.id);
            })) << "SIGALRM did not end the run";
        } else {
            EXPECT_TRUE(is_running(waiting.id)) << "the run did not wait";
        }
        release_lock(lock);

        int status = 0;
        ASSERT_EQ(waitpid(static_cast<pid_t>(waiting.id), &status, 0),
                  waiting.id);
        if (c.ended_by_sigalrm) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
                << "wait status " << status;
            EXPECT_EQ(read_file(data), "old content\n");
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "wait status " << status;
            EXPECT_EQ(read_file(data), count_5_file);
        }
        EXPECT_EQ(read_file(waiting.out), "");
        EXPECT_EQ(read_file(waiting.err), waiting_notice);
    }
}

// A FIFO is written as it is. The run waits in the open until a reader
// comes, and says nothing of that wait. A reader that goes away part-way
// breaks the pipe: a failed write like any other, not a silent death by
// SIGPIPE. The file is far larger than a pipe holds, so the break is
// certain. A lock on the FIFO is waited for like any other, and the wait's
// second is over once the lock is the run's: a reader that then keeps the
// run writing past the second brings no notice. That reader is there
// before the run opens the FIFO and reads only once the pipe is full, so
// the run's writes must wait for it rather than fail.
TEST_F(zazoved, fifo_is_written_for_its_reader)
{
    using std::chrono::milliseconds;
    const std::string whole = expected_file(32767);
    const struct {
        const char* what;
        milliseconds locked_for; // 0: the reader opens the FIFO when it comes
        milliseconds reader_comes_after;
        std::size_t reader_takes;
        int status;
        const char* err;
    } cases[] = {
        {"a reader that comes late and reads it all", milliseconds(0),
         milliseconds(1500), whole.size() + 1, 0, ""},
        {"a reader that quits after 100 bytes", milliseconds(0),
         milliseconds(0), 100, cannot_write_status, cannot_write},
        {"a reader that locks it for 0.3 s and reads it all 1.5 s later",
         milliseconds(300), milliseconds(1500), whole.size() + 1, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(data);
        ASSERT_EQ(mkfifo(data.c_str(), 0600), 0) << "mkfifo: errno " << errno;
        // A reader that locks the FIFO opens it at once, without waiting for
        // a writer, and so lets the run's open through.
        int fd = -1;
        if (c.locked_for.count() > 0) {
            fd = open(data.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fd, 0) << "open: errno " << errno;
            ASSERT_EQ(flock(fd, LOCK_SH), 0) << "flock: errno " << errno;
        }
        std::string got;
        std::thread reader([&] {
            if (fd >= 0) {
                std::this_thread::sleep_for(c.locked_for);
                flock(fd, LOCK_UN);
                fcntl(fd, F_SETFL, 0);
            }
            std::this_thread::sleep_for(c.reader_comes_after);
            if (fd < 0)
                fd = open(data.c_str(), O_RDONLY | O_CLOEXEC);
            char bytes[4096];
            while (fd >= 0 && got.size() < c.reader_takes) {
                const ssize_t n =
                    read(fd, bytes,
                         std::min(sizeof bytes, c.reader_takes - got.size()));
                if (n <= 0)
                    break;
                got.append(bytes, static_cast<std::size_t>(n));
            }
            close(fd);
        });
        const run_result result = run({"32767"});
        reader.join();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_TRUE(same_bytes(got, whole.substr(0, c.reader_takes)));
    }
}

// A symbolic link named kelp.dat is followed: the file it leads to is
// emptied and written, or created when missing. A device is written as it
// is; emptying one fails, and would end the run.
TEST_F(zazoved, symbolic_link_is_followed_and_a_device_written_as_it_is)
{
    const fs::path target = work / "target.dat";
    const struct {
        const char* what;
        fs::path link_to;
        bool target_exists;
        const char* target_file; // nullptr: nothing to read back
    } cases[] = {
        {"a link to a file", target, true, count_5_file},
        {"a link to a missing file", target, false, count_5_file},
        {"a link to /dev/null", "/dev/null", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(data);
        fs::remove(target);
        if (c.target_exists)
            write_file(target, std::string(100, 'x'));
        fs::create_symlink(c.link_to, data);
        const run_result result = run({"5"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(fs::is_symlink(data)) << "the link was replaced";
        if (c.target_file != nullptr) {
            EXPECT_EQ(read_file(target), c.target_file);
        }
    }
}

// A new file gets what fopen would give it, 0666 less the umask; an old
// file keeps the mode its owner chose.
TEST_F(zazoved, new_file_follows_the_umask_and_an_old_one_keeps_its_mode)
{
    const struct {
        mode_t umask;
        mode_t old_mode; // 0: no file before the run
        mode_t mode;
    } cases[] = {
        {022, 0, 0644},    {000, 0, 0666},    {077, 0, 0600},
        {022, 0600, 0600}, {022, 0664, 0664}, {077, 0664, 0664},
    };
    // The runs inherit the umask from this process.
    const mode_t saved_umask = umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE("umask " + std::to_string(c.umask) + ", old mode " +
                     std::to_string(c.old_mode));
        umask(c.umask);
        fs::remove(data);
        if (c.old_mode != 0) {
            write_file(data, "old content\n");
            ASSERT_EQ(chmod(data.c_str(), c.old_mode), 0);
        }
        EXPECT_EQ(run({"5"}).status, 0);
        struct stat status;
        ASSERT_EQ(stat(data.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.mode);
    }
    umask(saved_umask);
}

// The system calls strace matches: those on one file, or all of a run.
enum class traced_calls { on_the_file, all };

// The command that runs the program under strace with the expression
// `expression` (an injection that makes chosen calls fail, a trace), for
// the system calls `calls` says, and writes the trace to trace_file.
static std::vector<std::string>
traced(traced_calls calls, const fs::path& file, const std::string& expression,
       const std::vector<std::string>& args,
       const std::string& trace_file = "/dev/null")
{
    // strace adds nothing to standard error: not the threads it follows,
    // nor how the run ended, nor the paths it cannot resolve.
    std::vector<std::string> argv = {
        strace_path, "-f", "-o",
        trace_file,  "-e", "quiet=attach,exit,path-resolution"};
    // The calls on that file leave out those of the loader and on other
    // files. strace matches a call by the name the run gives, and a call on
    // a descriptor by the file's full path, which it finds from the name
    // only where the file already exists, so it is given both.
    if (calls == traced_calls::on_the_file)
        argv.insert(argv.end(), {"-P", file.filename().string(), "-P",
                                 fs::weakly_canonical(file).string()});
    argv.insert(argv.end(), {"-e", expression});
    // LeakSanitizer cannot run under a tracer; other builds do not read the
    // variable.
    argv.insert(argv.end(), {"-E", "ASAN_OPTIONS=detect_leaks=0"});
    argv.insert(argv.end(), std::begin(program_command),
                std::end(program_command));
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The first lines of text, line ends included.
static std::string first_lines(const std::string& text, int lines)
{
    std::size_t end = 0;
    for (int i = 0; i < lines; ++i)
        end = text.find('\n', end) + 1;
    return text.substr(0, end);
}

// Runs the program under strace, skipped where that cannot work.
class zazoved_traced : public zazoved
{
  protected:
    void SetUp() override
    {
        zazoved::SetUp();
        if (std::string(strace_path).empty())
            GTEST_SKIP() << "strace is not installed";
        // The program's command names the emulator before the program.
        if (std::size(program_command) > 1)
            GTEST_SKIP() << "the program runs under an emulator, whose "
                            "system calls strace would see instead";
        // A container may forbid tracing; strace then fails whatever it
        // runs.
        if (finish(start_command(
                       {strace_path, "-o", "/dev/null", strace_path, "-V"}))
                .status != 0)
            GTEST_SKIP() << "strace cannot trace here";
    }

    // The system calls of the stat family that a run makes on an existing
    // kelp.dat, in order, as this C library makes them.
    std::vector<std::string> traced_stat_calls()
    {
        write_file(data, "old content\n");
        const fs::path trace = work / "stat.trace";
        EXPECT_EQ(
            finish(start_command(traced(traced_calls::on_the_file, data,
                                        "trace=%%stat", {"5"}, trace.string())))
                .status,
            0);
        std::vector<std::string> calls;
        std::istringstream lines(read_file(trace));
        // "<pid> <call>(<arguments>) = <result>", or a line without a call.
        for (std::string line; std::getline(lines, line);) {
            const std::size_t call = line.find_first_not_of("0123456789 ");
            const std::size_t end = line.find('(');
            if (call < end && end != std::string::npos)
                calls.push_back(line.substr(call, end - call));
        }
        return calls;
    }
};

// Every failure before the file is emptied leaves the old file, or the
// empty one the run created where there was none; the first failed write
// ends the writing, so what stands is what came before it.
TEST_F(zazoved_traced, failed_system_calls_leave_the_old_file_or_a_prefix)
{
    // The largest file goes out in 21 writes: the count line and 1637
    // values, then 19 blocks of 1638 values, then the last 8.
    const std::string whole = expected_file(32767);
    const auto before_write = [&](int write) {
        return write == 1 ? std::string()
                          : first_lines(whole, 1 + 1637 + (write - 2) * 1638);
    };
    const std::string old = "old content\n";
    const std::string said = waiting_notice;
    constexpr closed_streams none = closed_streams::none;
    // What stands at kelp.dat when the run starts. Another program may hold
    // a lock on the old file until the run has said that it waits, or has
    // ended; or only until the run waits for it; or until then, when
    // another file is renamed over it and the lock let go, so that the run
    // opens the name again. That file may be locked too, until the run has
    // said that it waits.
    enum before_run {
        old_file,
        locked_old_file,
        briefly_locked_old_file,
        replaced_old_file,
        replaced_by_a_locked_file,
        no_file
    };
    // The C library's call for the stat of the name, and the injection
    // that fails only that call: where fstat is the same system call
    // (newfstatat, glibc 2.33 and later), every second one.
    const std::vector<std::string> stat_calls = traced_stat_calls();
    ASSERT_EQ(stat_calls.size(), 2u) << "fstat and stat, once each";
    const bool one_call = stat_calls[0] == stat_calls[1];
    const std::string stat_of_the_name_fails =
        stat_calls[1] + ":error=EIO" + (one_call ? ":when=2+2" : "");
    // The injection that holds the first stat of the open file, or of the
    // name, back by `delay` microseconds. strace counts each system call
    // apart, so under a sanitizer, whose fstat is a call of its own, the
    // name's is its first newfstatat.
    const auto held_back = [&](bool of_the_name, const char* delay) {
        return stat_calls[of_the_name ? 1 : 0] + ":delay_enter=" + delay +
               (of_the_name && one_call ? ":when=2" : ":when=1");
    };
    const struct {
        std::string injection;
        before_run before;
        closed_streams closed;
        int status;
        std::string err;
        std::string file;
        traced_calls calls = traced_calls::on_the_file;
    } cases[] = {
        // A file system without locks: the file is written without one,
        // also when it refuses only the call that blocks. That call comes
        // right after the first try finds the lock; strace may hold it back
        // past the second, when the notice comes before what follows.
        {"flock:error=ENOLCK", old_file, none, 0, "", whole},
        {"flock:error=EOPNOTSUPP", old_file, none, 0, "", whole},
        {"flock:error=ENOSYS", old_file, none, 0, "", whole},
        {"flock:error=ENOLCK:when=2", locked_old_file, none, 0, "", whole},
        {"flock:error=ENOLCK:when=2:delay_enter=2000000", locked_old_file, none,
         0, said, whole},
        {"flock:error=EIO", old_file, none, 55, cannot_open, old},
        {"flock:error=EIO:when=2", locked_old_file, none, 55, cannot_open, old},
        {"flock:error=EIO:when=2:delay_enter=2000000", locked_old_file, none,
         55, said + cannot_open, old},
        // The kernel's SMB client refuses a lock that another client holds
        // with EACCES: the run waits for it as for any other holder's.
        {"flock:error=EACCES:when=1", locked_old_file, none, 0, said, whole},
        // A host that starts no thread, as a seccomp filter refuses one,
        // still says the wait; the run itself times the second. The start
        // of a thread names no file, so these calls are matched over the
        // whole run, which starts no process.
        {"clone3,clone:error=EPERM", locked_old_file, none, 0, said, whole,
         traced_calls::all},
        // Once the lock on the file at the name is the run's, its wait is
        // over, however long emptying the file then takes.
        {"ftruncate:delay_enter=1500000", briefly_locked_old_file, none, 0, "",
         whole},
        // While the run checks the file it locked against the name, it
        // holds that lock and waits for nobody, so nothing is said however
        // long the file's status or the name's takes.
        {held_back(false, "1500000"), briefly_locked_old_file, none, 0, "",
         whole},
        {held_back(true, "1500000"), briefly_locked_old_file, none, 0, "",
         whole},
        // A check held back past the second that finds another file at the
        // name: the wait for that file's lock is said at once, since the
        // second counts from the first try that found a file held.
        {held_back(true, "1200000"), replaced_by_a_locked_file, none, 0, said,
         whole},
        // The first of each call of the stat family on kelp.dat fails,
        // and fstat of the open file comes first, whatever the C library;
        // then only the stat of the name fails, at every try.
        {"%%stat:error=EIO:when=1", old_file, none, 55, cannot_open, old},
        {stat_of_the_name_fails, old_file, none, 55, cannot_open, old},
        // fdopen asks fcntl for the descriptor's flags.
        {"fcntl:error=EIO", old_file, none, 55, cannot_open, old},
        {"ftruncate:error=EIO", old_file, none, 55, cannot_open, old},
        // The notice to a closed standard error reaches no file, not even
        // the one kept after a failure.
        {"ftruncate:error=EIO", locked_old_file, closed_streams::standard_error,
         55, not_seen, old},
        // With standard error closed the file opens as descriptor 2, and
        // the first fcntl moves it above: with no descriptor free there, the
        // run writes nothing rather than on standard error's descriptor.
        {"fcntl:error=EMFILE:when=1", old_file, closed_streams::standard_error,
         55, not_seen, old},
        // The name opened again after the wait takes descriptor 2 until the
        // second fcntl moves it, held back past the second here: the notice
        // of the wait must not land in the file then.
        {"fcntl:delay_enter=1500000:when=2", replaced_old_file,
         closed_streams::standard_error, 0, not_seen, whole},
        {"flock:error=EIO", no_file, none, 55, cannot_open, ""},
        {"fcntl:error=EIO", no_file, none, 55, cannot_open, ""},
        {"ftruncate:error=EIO", no_file, none, 55, cannot_open, ""},
        {"write:error=ENOSPC:when=1", old_file, none, 255, cannot_write,
         before_write(1)},
        {"write:error=ENOSPC:when=11", old_file, none, 255, cannot_write,
         before_write(11)},
        {"write:error=EIO:when=21", old_file, none, 255, cannot_write,
         before_write(21)},
        {"close:error=EIO", old_file, none, 255, cannot_write, whole},
    };
    const auto said_by = latest_notice();
    for (const auto& c : cases) {
        const bool locked = c.before != old_file && c.before != no_file;
        const bool replaced = c.before == replaced_old_file ||
                              c.before == replaced_by_a_locked_file;
        SCOPED_TRACE(
            c.injection + (locked ? ", locked" : "") +
            (replaced ? " and replaced" : "") +
            (c.before == replaced_by_a_locked_file ? " by a locked file" : "") +
            (c.before == no_file ? ", no file before" : "") +
            (c.closed != none ? ", standard error closed" : ""));
        fs::remove(data);
        if (c.before != no_file)
            write_file(data, old);
        const std::intptr_t lock = locked ? hold_shared_lock(data) : -1;
        ASSERT_EQ(lock != -1, locked) << "the test could not lock kelp.dat";
        const auto started = std::chrono::steady_clock::now();
        const started_run run = start_command(
            traced(c.calls, data, "inject=" + c.injection, {"32767"}), "run",
            nullptr, c.closed);
        const bool says_it = c.err.find(said) != std::string::npos;
        std::intptr_t new_lock = -1;
        if (replaced || c.before == briefly_locked_old_file) {
            wait_until_blocked(run);
        } else if (locked) {
            wait_past_the_notice(run, c.closed, started, said_by, says_it);
            if (says_it)
                expect_said_in_time(started, said_by);
        }
        if (replaced) {
            write_file(work / "new.tmp", "replacement\n");
            if (c.before == replaced_by_a_locked_file) {
                new_lock = hold_shared_lock(work / "new.tmp");
                ASSERT_NE(new_lock, -1) << "the test could not lock new.tmp";
            }
            fs::rename(work / "new.tmp", data);
        }
        if (locked)
            release_lock(lock);
        if (new_lock != -1) {
            wait_past_the_notice(run, c.closed, started, said_by, says_it);
            expect_said_in_time(started, said_by);
            release_lock(new_lock);
        }
        const run_result result = finish(run);
        EXPECT_EQ(result.status, c.status);
        expect_streams(result, c.closed, c.err);
        EXPECT_TRUE(fs::is_regular_file(data));
        EXPECT_TRUE(same_bytes(read_file(data), c.file));
    }
}
