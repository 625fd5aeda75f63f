// End-to-end tests whose fixtures only Windows has: a file held open by a
// program that does not share writing, as some viewers and editors do, and
// a file that the run holds open while others try to remove or replace it.
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "end_to_end.h"

// Windows refuses the open itself, so the run fails at once instead of
// waiting as it does for a lock.
TEST_F(zazoved, file_held_open_without_shared_writing_cannot_be_opened)
{
    write_file(data, "old content\n");
    const HANDLE viewer =
        CreateFileW(data.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(viewer, INVALID_HANDLE_VALUE) << "the test could not open it";
    const run_result result = run({"5"});
    CloseHandle(viewer);
    EXPECT_EQ(result.status, cannot_open_status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, host_text(cannot_open));
    EXPECT_EQ(read_file(data), "old content\n");
}

// A run shares its open file with readers and writers but not with removal,
// so while it waits for the lock nobody can take away or replace the file
// it waits for: it writes the one at the name.
TEST_F(zazoved, file_a_run_holds_open_can_be_neither_removed_nor_replaced)
{
    write_file(data, "old content\n");
    const std::intptr_t lock = hold_shared_lock(data);
    ASSERT_NE(lock, -1) << "the test could not lock kelp.dat";
    const started_run waiting = start({"5"});
    wait_until_waiting(waiting);
    EXPECT_FALSE(DeleteFileW(data.c_str())) << "kelp.dat was removed";
    write_file(work / "new.tmp", "replacement\n");
    EXPECT_FALSE(MoveFileExW((work / "new.tmp").c_str(), data.c_str(),
                             MOVEFILE_REPLACE_EXISTING))
        << "another file was renamed over kelp.dat";
    EXPECT_EQ(read_file(data), "old content\n");

    release_lock(lock);
    const run_result result = finish(waiting);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, host_text(waiting_notice));
    EXPECT_EQ(read_file(data), host_text(count_5_file));
}
