// A fresh, empty directory of a test's own under the system's temporary
// directory; the test removes it when done.
#ifndef ZAZOVED_SCRATCH_DIRECTORY_H
#define ZAZOVED_SCRATCH_DIRECTORY_H

#include <chrono>
#include <filesystem>
#include <string>

inline std::filesystem::path make_scratch_directory()
{
    // create_directory fails on a name that is taken, so racing tests each
    // end up with one of their own.
    const auto now =
        std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0;; ++attempt) {
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() /
            ("zazoved-test-" + std::to_string(now) + "-" +
             std::to_string(attempt));
        if (std::filesystem::create_directory(path))
            return path;
    }
}

#endif
