#include "program_run.h"

#include <windows.h>

#include <gtest/gtest.h>

const char host_line_end[] = "\r\n";
const bool can_limit_resources = false;
const bool can_refuse_threads = false;
const bool can_read_run_usage = false;
// A Windows parent sees the whole 32-bit exit code.
const int cannot_open_status = -201;
const int cannot_write_status = -1;

static std::wstring wide(const std::string& utf8)
{
    const int size = MultiByteToWideChar(
        CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                        text.data(), size);
    return text;
}

// One argument as the C runtime's command-line parser reads it back:
// quoted, with each quote and the backslashes before a quote doubled up.
static std::wstring quoted(const std::wstring& arg)
{
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        text.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        text += c;
        backslashes = 0;
    }
    text.append(2 * backslashes, L'\\');
    return text + L'"';
}

static HANDLE inheritable_output(const std::filesystem::path& path)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        ADD_FAILURE() << "cannot open " << path << ": error " << GetLastError();
    return file;
}

// Under Wine, about one start in 2500 of runs started in quick succession
// fails with ERROR_INTERNAL_ERROR while the new process is set up, before
// any of the program has run; such a start is made again.
static bool create_process(const std::wstring& program,
                           std::wstring& command_line,
                           const std::filesystem::path& directory,
                           STARTUPINFOW& startup, PROCESS_INFORMATION& process)
{
    for (int tries = 1;; ++tries) {
        if (CreateProcessW(program.c_str(), command_line.data(), nullptr,
                           nullptr, TRUE, 0, nullptr, directory.c_str(),
                           &startup, &process))
            return true;
        if (GetLastError() != ERROR_INTERNAL_ERROR || tries == 5)
            return false;
    }
}

std::intptr_t start_program(const std::vector<std::string>& argv,
                            const std::filesystem::path& directory,
                            const std::filesystem::path& out,
                            const std::filesystem::path& err,
                            const run_limits* limits, closed_streams closed)
{
    if (limits != nullptr) {
        ADD_FAILURE() << "Windows has no resource limits for a process";
        return -1;
    }
    std::wstring command_line;
    for (const std::string& arg : argv)
        command_line += (command_line.empty() ? L"" : L" ") + quoted(wide(arg));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // A stream without a file starts with no handle at all, as a closed
    // descriptor does on POSIX; the standard input never has one.
    startup.hStdInput = nullptr;
    startup.hStdOutput =
        is_closed(closed, 1) ? nullptr : inheritable_output(out);
    startup.hStdError =
        is_closed(closed, 2) ? nullptr : inheritable_output(err);
    PROCESS_INFORMATION process{};
    // The handles are closed here at once, so a run started later inherits
    // none of them.
    const bool opened = startup.hStdOutput != INVALID_HANDLE_VALUE &&
                        startup.hStdError != INVALID_HANDLE_VALUE;
    const bool started = opened && create_process(wide(argv[0]), command_line,
                                                  directory, startup, process);
    const DWORD error = GetLastError();
    if (startup.hStdOutput != nullptr)
        CloseHandle(startup.hStdOutput);
    if (startup.hStdError != nullptr)
        CloseHandle(startup.hStdError);
    if (!started) {
        if (opened)
            ADD_FAILURE() << "cannot start the program: error " << error;
        return -1;
    }
    CloseHandle(process.hThread);
    return reinterpret_cast<std::intptr_t>(process.hProcess);
}

bool runs_as_root()
{
    return false;
}

int wait_for_program(std::intptr_t id, run_usage*)
{
    const HANDLE process = reinterpret_cast<HANDLE>(id);
    DWORD code = 0;
    const bool waited =
        WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(process, &code);
    CloseHandle(process);
    if (!waited) {
        ADD_FAILURE() << "waiting for the program failed";
        return -1;
    }
    return static_cast<int>(code);
}

bool is_running(std::intptr_t id)
{
    return WaitForSingleObject(reinterpret_cast<HANDLE>(id), 0) == WAIT_TIMEOUT;
}

bool shows_blocked_lock_calls()
{
    return false;
}

bool is_blocked_on_lock(std::intptr_t id, const std::filesystem::path&)
{
    FILETIME created, exited, kernel, user, now;
    if (!GetProcessTimes(reinterpret_cast<HANDLE>(id), &created, &exited,
                         &kernel, &user))
        return false;
    GetSystemTimeAsFileTime(&now);
    const auto ticks = [](const FILETIME& time) {
        return ULARGE_INTEGER{{time.dwLowDateTime, time.dwHighDateTime}}
            .QuadPart;
    };
    // File times count tenths of a microsecond.
    return ticks(now) - ticks(created) >= 3 * 10000000ULL;
}

std::intptr_t hold_shared_lock(const std::filesystem::path& file)
{
    const HANDLE handle =
        CreateFileW(file.c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    OVERLAPPED from_start{};
    if (!LockFileEx(handle, 0, 0, MAXDWORD, MAXDWORD, &from_start)) {
        CloseHandle(handle);
        return -1;
    }
    return reinterpret_cast<std::intptr_t>(handle);
}

// Closing the handle releases its lock.
void release_lock(std::intptr_t lock)
{
    CloseHandle(reinterpret_cast<HANDLE>(lock));
}
