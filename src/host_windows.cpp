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
    // writing. _SH_DENYNO shares reading and writing but not deletion, so
    // while this run holds the file open nobody can remove it or rename
    // another file over it: the file it locks stays the one at the name.
    int fd = -1;
    if (_sopen_s(&fd, name, _O_WRONLY | _O_CREAT | _O_TEXT, _SH_DENYNO,
                 _S_IREAD | _S_IWRITE) != 0)
        return nullptr;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    // A device of that name (NUL, say) is written as it is: it can be
    // neither locked nor emptied.
    const bool is_disk_file = GetFileType(handle) == FILE_TYPE_DISK;
    // The lock covers the whole file however long it grows: from offset 0,
    // which the zeroed OVERLAPPED gives, over the whole 64-bit range.
    OVERLAPPED from_start{};
    if (is_disk_file && !LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0,
                                    MAXDWORD, MAXDWORD, &from_start)) {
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
