// Runs the built program in a fresh directory and checks all it shows: the
// exit status, both standard streams and the bytes of "kelp.dat". Expected
// texts are written with "\n" and turned into the host's line ends.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_run.h"
#include "sample_file.h"
#include "sample_source.h"
#include "scratch_directory.h"
#include "sha256.h"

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

// The program as built; made absolute here, since every run starts in a
// directory of its own.
static const fs::path program = fs::absolute(ZAZOVED_PATH);

// text with each "\n" written as the host writes it in text mode.
static std::string host_text(const std::string& text)
{
    std::string host;
    for (const char c : text) {
        if (c == '\n')
            host += host_line_end;
        else
            host += c;
    }
    return host;
}

// The host's text with each of its line ends turned back into "\n".
static std::string unix_text(const std::string& host)
{
    const std::string end = host_line_end;
    std::string text;
    for (std::size_t at = 0; at < host.size();) {
        if (host.compare(at, end.size(), end) == 0) {
            text += '\n';
            at += end.size();
        } else {
            text += host[at++];
        }
    }
    return text;
}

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
    return host_text(text);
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

// A run that has been started and not yet waited for.
struct started_run {
    std::intptr_t id;
    fs::path out, err;
};

class zazoved : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        base = make_scratch_directory();
        work = base / "work";
        fs::create_directory(work);
        data = work / "kelp.dat";
    }

    void TearDown() override { fs::remove_all(base); }

    // Starts the program in `work`; runs started together need each its
    // own name for the files that take their standard streams.
    started_run start(const std::vector<std::string>& args,
                      const std::string& name = "run",
                      const file_size_cap* cap = nullptr)
    {
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        started_run run{-1, base / (name + ".out"), base / (name + ".err")};
        run.id = start_program(argv, work, run.out, run.err, cap);
        EXPECT_NE(run.id, -1) << "the program could not be started";
        return run;
    }

    run_result finish(const started_run& run)
    {
        if (run.id == -1)
            return {-1, "", ""};
        const int status = wait_for_program(run.id);
        return {status, read_file(run.out), read_file(run.err)};
    }

    run_result run(const std::vector<std::string>& args,
                   const file_size_cap* cap = nullptr)
    {
        return finish(start(args, "run", cap));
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
        EXPECT_EQ(result.err, host_text(usage_text));
        EXPECT_FALSE(fs::exists(data)) << "a file was created";

        write_file(data, "old content\n");
        result = run(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, host_text(usage_text));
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
    EXPECT_EQ(read_file(data), host_text(file));
    // As on MS-DOS, each of the six line ends takes two bytes on Windows.
    if (std::string(host_line_end) == "\r\n") {
        EXPECT_EQ(read_file(data).size(), 58u);
    }
}

// Pins the whole sequence by a digest that no code of this project made:
// the largest file with "\n" line ends is 311,351 bytes with this SHA-256.
TEST_F(zazoved, largest_file_matches_its_published_digest)
{
    ASSERT_EQ(run({"32767"}).status, 0);
    const std::string file = read_file(data);
    const std::string text = unix_text(file);
    EXPECT_EQ(host_text(text), file) << "a line end is not the host's";
    EXPECT_EQ(text.size(), 311351u);
    EXPECT_EQ(
        sha256_hex(text),
        "097121fffb66a847947b831609c8fcec7724e319aa78644c127b91e558fbda58");
}

TEST_F(zazoved, replaces_a_longer_old_file_whole)
{
    write_file(data, std::string(100000, 'x'));
    EXPECT_EQ(run({"1"}).status, 0);
    EXPECT_EQ(read_file(data), host_text("1\n-0.489441\n"));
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
    EXPECT_EQ(small.substr(0, small.find('\n') + 1), host_text("10\n"));
    EXPECT_EQ(first_values.compare(0, small_values.size(), small_values), 0);
}

// Runs started at once in one directory take turns: each empties the file
// only once the other has finished with it, so the file is always one
// run's whole output. Without the lock, 12 to 28 pairs of each 50 mixed.
TEST_F(zazoved, runs_at_once_leave_one_whole_file)
{
    const struct {
        const char* first;
        const char* second;
    } pairs[] = {
        {"32767", "5"},
        {"5", "32767"},
        {"32767", "20000"},
        {"20000", "32767"},
    };
    const int tries = 50;
    for (const auto& pair : pairs) {
        SCOPED_TRACE(std::string("zazoved ") + pair.first + " and zazoved " +
                     pair.second);
        const std::string first_file = expected_file(std::stoi(pair.first));
        const std::string second_file = expected_file(std::stoi(pair.second));
        int mixed = 0;
        for (int i = 0; i < tries; ++i) {
            const started_run first = start({pair.first}, "first");
            const started_run second = start({pair.second}, "second");
            const run_result first_result = finish(first);
            const run_result second_result = finish(second);
            EXPECT_EQ(first_result.status, 0);
            EXPECT_EQ(first_result.err, "");
            EXPECT_EQ(second_result.status, 0);
            EXPECT_EQ(second_result.err, "");
            const std::string file = read_file(data);
            mixed += file != first_file && file != second_file;
        }
        EXPECT_EQ(mixed, 0) << "of " << tries << " tries";
    }
}

TEST_F(zazoved, cannot_open_leaves_what_is_there)
{
    // Opening a directory for writing fails, even for root.
    fs::create_directory(data);
    write_file(data / "inside", "kept\n");

    const run_result result = run({"5"});
    EXPECT_EQ(result.status, reported_status(status_cannot_open));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, host_text(cannot_open));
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
        EXPECT_EQ(result.status, reported_status(status_cannot_write));
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, host_text(cannot_write));
    }
}

// A file-size limit fails the write that crosses it, whatever the caller
// did with the signal that comes with it, and what was written stays.
TEST_F(zazoved, write_stopped_by_a_size_limit_is_reported_and_kept)
{
    if (!can_limit_file_size)
        GTEST_SKIP() << "this host has no file-size limit for a process";
    const struct {
        const char* arg;
        int count;
        file_size_cap cap;
    } cases[] = {
        // the close's final write-out fails
        {"100", 100, {500, false}},
        {"100", 100, {500, true}},
        // writes fail in the middle of the loop
        {"32767", 32767, {10000, false}},
        {"32767", 32767, {10000, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("argument ") + c.arg + ", signal " +
                     (c.cap.signal_ignored ? "ignored" : "at its default"));
        const run_result result = run({c.arg}, &c.cap);
        EXPECT_EQ(result.status, reported_status(status_cannot_write));
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, host_text(cannot_write));
        EXPECT_TRUE(same_bytes(read_file(data),
                               expected_file(c.count).substr(0, c.cap.bytes)));
    }
}
