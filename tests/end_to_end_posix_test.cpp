// End-to-end tests whose fixtures only a POSIX host has: a file renamed over
// kelp.dat or removed while a run waits, a record lock, a FIFO, and file
// modes.
#include <cerrno>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "end_to_end.h"
#include "sample_file.h"

namespace fs = std::filesystem;

// What a run that reports success leaves at the name "kelp.dat" is its
// whole file, whatever became of the file it opened while it waited.
TEST_F(zazoved, file_swapped_or_removed_during_the_wait_is_written_anew)
{
    enum change_during_wait { renamed_over, removed };
    const struct {
        const char* what;
        change_during_wait change;
    } cases[] = {
        {"another file renamed over it", renamed_over},
        {"the file removed", removed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(data, "old content\n");
        const std::intptr_t lock = hold_shared_lock(data);
        ASSERT_NE(lock, -1) << "the test could not lock kelp.dat";
        const started_run waiting = start({"5"});
        wait_until_opened(waiting);
        if (c.change == renamed_over) {
            write_file(work / "new.tmp", "replacement\n");
            fs::rename(work / "new.tmp", data);
        } else {
            fs::remove(data);
        }
        release_lock(lock);

        const run_result result = finish(waiting);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(data), count_5_file);
    }
}

// POSIX record locks are a mechanism apart from flock: a run does not wait
// for one.
TEST_F(zazoved, record_lock_does_not_make_a_run_wait)
{
    write_file(data, "old content\n");
    const int fd = open(data.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock whole_file = {};
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLK, &whole_file), 0) << "errno " << errno;

    const started_run run = start({"5"});
    EXPECT_TRUE(within_a_minute([&] { return !is_running(run.id); }))
        << "the run waited for a record lock";
    close(fd);
    const run_result result = finish(run);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(data), count_5_file);
}

// A reader that goes away part-way breaks the pipe: a failed write like
// any other, not a silent death by SIGPIPE. The file is far larger than a
// pipe holds, so the break is certain.
TEST_F(zazoved, fifo_whose_reader_quits_is_a_failed_write)
{
    ASSERT_EQ(mkfifo(data.c_str(), 0600), 0) << "mkfifo: errno " << errno;
    std::thread reader([this] {
        const int fd = open(data.c_str(), O_RDONLY);
        char bytes[100];
        for (std::size_t got = 0; fd >= 0 && got < sizeof bytes;) {
            const ssize_t n = read(fd, bytes + got, sizeof bytes - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        close(fd);
    });
    const run_result result = run({"32767"});
    reader.join();
    EXPECT_EQ(result.status, reported_status(status_cannot_write));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, cannot_write);
}

// A new file gets what fopen would give it, 0666 less the umask; an old
// file keeps the mode its owner chose.
TEST_F(zazoved, new_file_follows_the_umask_and_an_old_one_keeps_its_mode)
{
    const struct {
        const char* what;
        mode_t old_mode; // 0: no file before the run
        mode_t mode;
    } cases[] = {
        {"new file", 0, 0644},
        {"old file", 0600, 0600},
        {"old file", 0664, 0664},
    };
    // The runs inherit the umask from this process.
    const mode_t saved_umask = umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.old_mode));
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
