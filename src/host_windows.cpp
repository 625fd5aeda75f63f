#include "host.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

// How long a run waits for the lock before it says why nothing happens:
// far longer than another run holds it for the largest file, far shorter
// than a user waits unworried. Tries come every poll_ms, a small delay on
// a turn. The wait is read off the tick count, not counted in sleeps,
// since Sleep rounds each sleep up to the timer tick, 15.6 ms by default.
static constexpr ULONGLONG quiet_wait_ms = 1000;
static constexpr DWORD poll_ms = 10;

// Locks the whole file however long it grows: from offset 0, which a zeroed
// OVERLAPPED gives, over the whole 64-bit range.
static bool lock_whole_file(HANDLE handle, DWORD flags)
{
    OVERLAPPED from_start{};
    return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, MAXDWORD,
                      MAXDWORD, &from_start) != FALSE;
}

// Takes an exclusive lock, trying without blocking at first so that a wait
// longer than another run's turn can be told apart and said. Gives whether
// the lock is held.
static bool lock_exclusively(HANDLE handle, const char* wait_notice)
{
    const ULONGLONG started = GetTickCount64();
    while (!lock_whole_file(handle, LOCKFILE_FAIL_IMMEDIATELY)) {
        if (GetLastError() != ERROR_LOCK_VIOLATION)
            return false;
        if (GetTickCount64() - started >= quiet_wait_ms) {
            std::fputs(wait_notice, stderr);
            return lock_whole_file(handle, 0);
        }
        Sleep(poll_ms);
    }
    return true;
}

std::FILE* open_locked_for_writing(const char* name, const char* wait_notice)
{
    // _O_TEXT turns each '\n' into "\r\n". No _O_TRUNC: emptying the file
    // before the lock is held would cut into a file another run is still
    // writing. _SH_DENYNO shares reading and writing but not deletion, so
    // while this run holds the file open nobody can remove it or rename
    // another file over it: the file it locks stays the one at the name.
    // The C runtime keeps descriptors 0 to 2 for the standard streams even
    // in a process started without their handles, so the file never takes
    // the place of one: a message to a stream without a handle goes nowhere.
    int fd = -1;
    if (_sopen_s(&fd, name, _O_WRONLY | _O_CREAT | _O_TEXT, _SH_DENYNO,
                 _S_IREAD | _S_IWRITE) != 0)
        return nullptr;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    // A device of that name (NUL, say) is written as it is: it can be
    // neither locked nor emptied.
    const bool is_disk_file = GetFileType(handle) == FILE_TYPE_DISK;
    if (is_disk_file && !lock_exclusively(handle, wait_notice)) {
        _close(fd);
        return nullptr;
    }
    // The stream is made before anything is emptied, so that every way to
    // fail leaves the old file as it was.
    std::FILE* file = _fdopen(fd, "w");
    if (file == nullptr) {
        _close(fd);
        return nullptr;
    }
    if (is_disk_file && _chsize_s(fd, 0) != 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

// Windows has no file-size limit that ends a process, nor a signal for a
// broken pipe.
void let_failed_writes_return() {}
