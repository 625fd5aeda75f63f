// What the program needs of the host beyond standard C++: one implementation
// per host family, host_posix.cpp or host_windows.cpp.
#ifndef ZAZOVED_HOST_H
#define ZAZOVED_HOST_H

#include <cstdio>
#include <string_view>

// Opens name for writing in text mode, creating it when missing, waits for an
// exclusive lock on it, and only then empties it, so that runs started at once
// take turns instead of mixing their files. The file locked is the one at the
// name once the lock is held, and the lock lasts until the stream is closed. A
// run that finds the file locked waits in the call that blocks, so that it
// takes the lock the moment it is let go. A wait of more than about a second,
// longer than any other run's turn, is said once on the standard error stream
// with wait_notice; the second counts from the first try that finds the file
// held, over every file the run opens, and the notice comes only while the
// run waits, never while it holds a lock. A thread times it, started only for
// a run that waits, so that nothing a caller hands a program across exec is
// touched. Where a POSIX host starts no thread, the run tries again at short
// intervals until the second is over, says so, and then blocks; on Windows
// such a wait is not said. A run whose standard error is closed says nothing.
// The file never takes the place of a standard stream the caller closed.
// Gives nullptr when any step fails; an existing file then keeps its content.
// On POSIX, where the file system keeps no locks, the file is written without
// one, and an open that waits for a lease on the file is a wait like the
// lock's; on Windows a lock that fails for any reason but another program's
// lock is such a failed step.
std::FILE* open_locked_for_writing(const char* name,
                                   std::string_view wait_notice);

// Makes a write past the file-size limit, or into a pipe whose reader has
// gone, fail with an error, which the close reports, instead of ending the
// process without a word.
void let_failed_writes_return();

#endif
