// SystemErrorText: the text of a system error number, the same as the C
// library's, known or not, also while many threads ask at once (the file
// sender and the worker of a viewer may both be putting a message together).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/pm.h"

namespace {

struct TextCase {
    int error;
    const char* text;  // in the C locale, as glibc words it
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << "errno " << c.error; }

const TextCase TextCases[] = {
    {ENOENT, "No such file or directory"},
    {EISDIR, "Is a directory"},
    {EACCES, "Permission denied"},
    {ENAMETOOLONG, "File name too long"},
    {0, "Success"},
    {99999, "Unknown error 99999"},
    {-7, "Unknown error -7"},
};

class ErrorText : public testing::TestWithParam<TextCase> {};

TEST_P(ErrorText, IsTheLibrarysText)
{
    EXPECT_EQ(SystemErrorText(GetParam().error), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Errors, ErrorText, testing::ValuesIn(TextCases));

// Unknown numbers are the ones strerror writes into a buffer of its own.
TEST(ErrorTextOnThreads, EachThreadGetsItsOwnNumbersText)
{
    constexpr int Threads = 8;
    constexpr int Rounds = 2000;
    std::vector<int> wrong(Threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([t, &wrong] {
            int unknown = 100000 + t;
            std::string expected = "Unknown error " + std::to_string(unknown);
            for (int i = 0; i < Rounds; ++i) {
                if (SystemErrorText(unknown) != expected)
                    ++wrong[static_cast<std::size_t>(t)];
                if (SystemErrorText(ENOENT) != "No such file or directory")
                    ++wrong[static_cast<std::size_t>(t)];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < Threads; ++t)
        EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

}  // namespace
