// Runs the built program in a fresh directory and checks all it shows: the
// exit status, both standard streams and the bytes of "kelp.dat".
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sample_source.h"

namespace fs = std::filesystem;

static const char usage_text[] =
    "Usage : zazoved <n>\n"
    "The aim of this utility is to produce a sample\n"
    "data file containing values used by some of the\n"
    "test programs of VESK. The number of desired \n"
    "values is defined by parameter <n>.\n"
    "\n"
    "The data file name is \"kelp.dat\".\n";

static const char cannot_open[] = "\nCan't open \"kelp.dat\".\n";
static const char cannot_write[] = "\nCan't write \"kelp.dat\".\n";

// The file a count should give, built from the generator's pure steps and
// the C library's own formatting.
static std::string expected_file(int count)
{
    std::string text = std::to_string(count) + "\n";
    std::uint32_t state = initial_random_state;
    for (int i = 0; i < count; ++i) {
        state = next_random_state(state);
        char line[32];
        std::snprintf(line, sizeof line, "%f\n",
                      sample_of_random(random_of_state(state)));
        text += line;
    }
    return text;
}

static std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

static void write_file(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Compares whole files; a mismatch names the first line that differs
// rather than printing both files.
static ::testing::AssertionResult same_bytes(const std::string& actual,
                                             const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() &&
           actual[at] == expected[at])
        ++at;
    // The line that holds byte `at` starts after the newline before it
    // (npos + 1 wraps to 0 on the first line).
    const std::size_t from = at == 0 ? 0 : expected.rfind('\n', at - 1) + 1;
    const auto line_of = [from](const std::string& text) {
        return text.substr(from, text.find('\n', from) - from);
    };
    return ::testing::AssertionFailure()
           << "sizes " << actual.size() << " and " << expected.size()
           << ", first difference at byte " << at << ": line \""
           << line_of(actual) << "\" instead of \"" << line_of(expected) << '"';
}

struct run_result {
    int status;
    std::string out;
    std::string err;
};

class zazoved : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string pattern =
            (fs::temp_directory_path() / "zazoved-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base = pattern;
        work = base / "work";
        fs::create_directory(work);
        data = work / "kelp.dat";
    }

    void TearDown() override { fs::remove_all(base); }

    // Runs the program in `work`; a finite size_limit caps the bytes any
    // file of the run may reach, with writes past it failing as on a full
    // disk instead of killing the process.
    run_result run(const std::vector<std::string>& args,
                   rlim_t size_limit = RLIM_INFINITY)
    {
        std::vector<char*> argv{const_cast<char*>(ZAZOVED_PATH)};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const std::string out_path = (base / "stdout").string();
        const std::string err_path = (base / "stderr").string();
        const std::string work_path = work.string();

        const pid_t pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            return {-1, "", ""};
        }
        if (pid == 0) {
            const int out =
                open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err =
                open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const rlimit limit{size_limit, size_limit};
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
                chdir(work_path.c_str()) != 0 ||
                signal(SIGXFSZ, SIG_IGN) == SIG_ERR ||
                setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
        return {WEXITSTATUS(status), read_file(out_path), read_file(err_path)};
    }

    fs::path base, work, data;
};

TEST_F(zazoved, usage_text_when_there_is_no_usable_count)
{
    const std::vector<std::vector<std::string>> arg_lists = {
        {},
        {"5", "6"},
        {"0"},
        {"-5"},
        {"abc"},
        {""},
        {"32768"},
        {"65536"},
        {"65537"},
        {"70000"},
        {"-65535"},
        {"4294967297"},
        {"99999999999999999999999999"},
    };
    for (const auto& args : arg_lists) {
        const std::string shown =
            args.empty() ? "no argument" : '"' + args[0] + "\" ...";
        SCOPED_TRACE(shown + ", " + std::to_string(args.size()) +
                     " argument(s)");

        fs::remove(data);
        run_result result = run(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, usage_text);
        EXPECT_FALSE(fs::exists(data)) << "a file was created";

        write_file(data, "old content\n");
        result = run(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, usage_text);
        EXPECT_EQ(read_file(data), "old content\n");
    }
}

TEST_F(zazoved, writes_the_count_and_that_many_values)
{
    const struct {
        const char* arg;
        int count;
    } cases[] = {
        {"1", 1},      {" 12", 12}, {"+7", 7},
        {"10abc", 10}, {"007", 7},  {"32767", 32767},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("argument \"") + c.arg + '"');
        const run_result result = run({c.arg});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(same_bytes(read_file(data), expected_file(c.count)));
    }
}

TEST_F(zazoved, count_5_file_byte_for_byte)
{
    const std::string file = "5\n"
                             "-0.489441\n"
                             "-0.496033\n"
                             "-0.164846\n"
                             "-0.466735\n"
                             "-0.144276\n";
    ASSERT_EQ(file.size(), 52u);
    EXPECT_EQ(run({"5"}).status, 0);
    EXPECT_EQ(read_file(data), file);
}

TEST_F(zazoved, replaces_a_longer_old_file_whole)
{
    write_file(data, std::string(100000, 'x'));
    EXPECT_EQ(run({"1"}).status, 0);
    EXPECT_EQ(read_file(data), "1\n-0.489441\n");
}

TEST_F(zazoved, reruns_are_identical_and_smaller_counts_are_prefixes)
{
    ASSERT_EQ(run({"1000"}).status, 0);
    const std::string first = read_file(data);
    ASSERT_EQ(run({"1000"}).status, 0);
    EXPECT_TRUE(same_bytes(read_file(data), first));

    ASSERT_EQ(run({"10"}).status, 0);
    const std::string small = read_file(data);
    const std::string small_values = small.substr(small.find('\n'));
    const std::string first_values = first.substr(first.find('\n'));
    EXPECT_EQ(small.substr(0, 3), "10\n");
    EXPECT_EQ(first_values.compare(0, small_values.size(), small_values), 0);
}

TEST_F(zazoved, cannot_open_leaves_what_is_there)
{
    // Opening a directory for writing fails, even for root.
    fs::create_directory(data);
    write_file(data / "inside", "kept\n");

    const run_result result = run({"5"});
    EXPECT_EQ(result.status, 55); // -201 in the low eight bits
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, cannot_open);
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_EQ(read_file(data / "inside"), "kept\n");
}

TEST_F(zazoved, full_disk_is_reported)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full on this host";
    fs::create_symlink("/dev/full", data);
    // 5 values fail only when the close writes out the buffer; 32767 fail
    // while the values are still being written.
    for (const char* arg : {"5", "32767"}) {
        SCOPED_TRACE(std::string("argument ") + arg);
        const run_result result = run({arg});
        EXPECT_EQ(result.status, 255); // -1 in the low eight bits
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, cannot_write);
    }
}

TEST_F(zazoved, write_stopped_part_way_is_reported_and_kept)
{
    const struct {
        const char* arg;
        int count;
        rlim_t limit;
    } cases[] = {
        {"100", 100, 500},       // the close's final write-out fails
        {"32767", 32767, 10000}, // writes fail in the middle of the loop
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("argument ") + c.arg);
        const run_result result = run({c.arg}, c.limit);
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, cannot_write);
        EXPECT_TRUE(same_bytes(read_file(data),
                               expected_file(c.count).substr(0, c.limit)));
    }
}
