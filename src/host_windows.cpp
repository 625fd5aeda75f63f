#include "host.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

std::FILE* open_locked_for_writing(const char* name)
{
    // _O_TEXT turns each '\n' into "\r\n". No _O_TRUNC: emptying the file
    // before the lock is held would cut into a file another run is still
    // writing.
    int fd = -1;
    if (_sopen_s(&fd, name, _O_WRONLY | _O_CREAT | _O_TEXT, _SH_DENYNO,
                 _S_IREAD | _S_IWRITE) != 0)
        return nullptr;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    // The lock covers the whole file however long it grows: from offset 0,
    // which the zeroed OVERLAPPED gives, over the whole 64-bit range.
    OVERLAPPED from_start{};
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD,
                   &from_start) &&
        (GetFileType(handle) != FILE_TYPE_DISK || _chsize_s(fd, 0) == 0)) {
        if (std::FILE* file = _fdopen(fd, "w"))
            return file;
    }
    _close(fd);
    return nullptr;
}

// Windows has no file-size limit that ends a process.
void let_size_limit_fail_writes() {}
