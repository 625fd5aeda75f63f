#include "host.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

// How long a run waits for the lock before it says why nothing happens:
// far longer than another run holds it for the largest file, far shorter
// than a user waits unworried.
static constexpr ULONGLONG quiet_wait_ms = 1000;

// The stack of the thread that times a wait: ample for its one write, and
// reserved at that size rather than the program's default of 2 MiB, so
// that the thread starts wherever the process can spare that much address
// space.
static constexpr SIZE_T quiet_stack_size = 64 * 1024;

// Locks the whole file however long it grows: from offset 0, which a zeroed
// OVERLAPPED gives, over the whole 64-bit range.
static bool lock_whole_file(HANDLE handle, DWORD flags)
{
    OVERLAPPED from_start{};
    return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, MAXDWORD,
                      MAXDWORD, &from_start) != FALSE;
}

// The thread that times the second a run waits in silence, and what it
// shares with the run, whose own thread meanwhile waits in the lock call.
static SRWLOCK quiet_lock = SRWLOCK_INIT;
static CONDITION_VARIABLE wait_ended = CONDITION_VARIABLE_INIT;
static bool wait_over;
static ULONGLONG quiet_deadline;
static std::string_view quiet_notice;

// Says the notice once the second is over, unless the wait ended first. It
// writes with the lock held, so the run, which takes the lock to end the
// wait, says nothing more until the notice is out.
static DWORD WINAPI say_notice_after_the_second(void*)
{
    AcquireSRWLockExclusive(&quiet_lock);
    for (ULONGLONG now = GetTickCount64(); !wait_over && now < quiet_deadline;
         now = GetTickCount64())
        SleepConditionVariableSRW(&wait_ended, &quiet_lock,
                                  static_cast<DWORD>(quiet_deadline - now), 0);
    if (!wait_over)
        std::fwrite(quiet_notice.data(), 1, quiet_notice.size(), stderr);
    ReleaseSRWLockExclusive(&quiet_lock);
    return 0;
}

// Takes an exclusive lock. Where another program holds one, the run waits
// in the call that blocks, so that the lock is the run's the moment it is
// let go, and a thread says the notice should the wait last the quiet
// second. A thread that cannot be started leaves the wait unsaid. Gives
// whether the lock is held.
static bool lock_exclusively(HANDLE handle, std::string_view wait_notice)
{
    if (lock_whole_file(handle, LOCKFILE_FAIL_IMMEDIATELY))
        return true;
    if (GetLastError() != ERROR_LOCK_VIOLATION)
        return false;
    quiet_deadline = GetTickCount64() + quiet_wait_ms;
    quiet_notice = wait_notice;
    wait_over = false;
    const HANDLE timer =
        CreateThread(nullptr, quiet_stack_size, say_notice_after_the_second,
                     nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    const bool locked = lock_whole_file(handle, 0);
    if (timer != nullptr) {
        AcquireSRWLockExclusive(&quiet_lock);
        wait_over = true;
        WakeConditionVariable(&wait_ended);
        ReleaseSRWLockExclusive(&quiet_lock);
        WaitForSingleObject(timer, INFINITE);
        CloseHandle(timer);
    }
    return locked;
}

std::FILE* open_locked_for_writing(const char* name,
                                   std::string_view wait_notice)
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
