#include "host.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

// How long a run waits for the lock before it says why nothing happens:
// far longer than another run holds it for the largest file, far shorter
// than a user waits unworried.
static constexpr DWORD quiet_wait_ms = 1000;

// Locks the whole file however long it grows: from offset 0, which a zeroed
// OVERLAPPED gives, over the whole 64-bit range.
static bool lock_whole_file(HANDLE handle, DWORD flags)
{
    OVERLAPPED from_start{};
    return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, MAXDWORD,
                      MAXDWORD, &from_start) != FALSE;
}

// The call that blocks until the lock is granted, on a thread of its own;
// gives the error it failed with, or ERROR_SUCCESS.
static DWORD WINAPI wait_for_lock(void* handle)
{
    return lock_whole_file(static_cast<HANDLE>(handle), 0) ? ERROR_SUCCESS
                                                           : GetLastError();
}

// Takes an exclusive lock. Where another program holds one, a thread waits
// in the call that blocks, so that the lock is the run's the moment it is
// let go. The run's own thread waits for that thread to end, and says the
// notice once the wait has lasted the quiet second. Gives whether the lock
// is held.
static bool lock_exclusively(HANDLE handle, const char* wait_notice)
{
    if (lock_whole_file(handle, LOCKFILE_FAIL_IMMEDIATELY))
        return true;
    if (GetLastError() != ERROR_LOCK_VIOLATION)
        return false;
    const HANDLE waiter =
        CreateThread(nullptr, 0, wait_for_lock, handle, 0, nullptr);
    if (waiter == nullptr)
        return false;
    DWORD waited = WaitForSingleObject(waiter, quiet_wait_ms);
    if (waited == WAIT_TIMEOUT) {
        std::fputs(wait_notice, stderr);
        waited = WaitForSingleObject(waiter, INFINITE);
    }
    DWORD error = ERROR_GEN_FAILURE;
    const bool locked = waited == WAIT_OBJECT_0 &&
                        GetExitCodeThread(waiter, &error) &&
                        error == ERROR_SUCCESS;
    CloseHandle(waiter);
    return locked;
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
