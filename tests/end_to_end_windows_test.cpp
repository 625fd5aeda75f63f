// End-to-end tests whose fixtures only Windows has: a file held open by a
// program that does not share writing, as some viewers and editors do.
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
