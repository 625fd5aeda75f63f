#include "program_run.h"

#include <windows.h>

#include <gtest/gtest.h>

const char host_line_end[] = "\r\n";
const bool can_limit_file_size = false;

// One argument as the C runtime's command-line parser reads it back:
// quoted, with each quote and the backslashes before a quote doubled up.
static std::string quoted(const std::string& arg)
{
    std::string text = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        text += c;
        backslashes = 0;
    }
    text.append(2 * backslashes, '\\');
    return text + '"';
}

static HANDLE inheritable_output(const std::filesystem::path& path)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::intptr_t start_program(const std::vector<std::string>& argv,
                            const std::filesystem::path& directory,
                            const std::filesystem::path& out,
                            const std::filesystem::path& err,
                            const file_size_cap* cap)
{
    if (cap != nullptr) {
        ADD_FAILURE() << "Windows has no file-size limit";
        return -1;
    }
    std::string command_line;
    for (const std::string& arg : argv)
        command_line += (command_line.empty() ? "" : " ") + quoted(arg);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = inheritable_output(out);
    startup.hStdError = inheritable_output(err);
    PROCESS_INFORMATION process{};
    // The handles are closed here at once, so a run started later inherits
    // none of them.
    const bool started =
        startup.hStdOutput != INVALID_HANDLE_VALUE &&
        startup.hStdError != INVALID_HANDLE_VALUE &&
        CreateProcessA(argv[0].c_str(), command_line.data(), nullptr, nullptr,
                       TRUE, 0, nullptr, directory.string().c_str(), &startup,
                       &process);
    CloseHandle(startup.hStdOutput);
    CloseHandle(startup.hStdError);
    if (!started)
        return -1;
    CloseHandle(process.hThread);
    return reinterpret_cast<std::intptr_t>(process.hProcess);
}

int wait_for_program(std::intptr_t id)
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

// A Windows parent sees the whole 32-bit exit code.
int reported_status(int status)
{
    return status;
}
