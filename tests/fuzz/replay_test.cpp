// Replays every file of the fuzz targets' seed corpora and of their
// regression folders (tests/fuzz/corpus/TARGET, tests/fuzz/regressions/
// TARGET: the inputs a fuzzer found failing) through the same entry points
// in the ordinary builds. An input that breaks an invariant aborts the test
// with the invariant's name on stderr.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_entries.h"

namespace {

struct Target {
    const char* name;
    int (*entry)(const std::uint8_t*, std::size_t);
};

void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

const Target targets[] = {
    {"profile", FuzzProfileInput},
    {"worker", FuzzWorkerInput},
    {"exif", FuzzExifInput},
    {"queue", FuzzQueueInput},
};

std::vector<std::filesystem::path> InputsOf(const std::string& folder)
{
    std::vector<std::filesystem::path> inputs;
    std::filesystem::path top = std::filesystem::path(ORVIK_SOURCE_DIR) / "tests" / "fuzz" / folder;
    if (!std::filesystem::is_directory(top))
        return inputs;
    for (const auto& entry : std::filesystem::directory_iterator(top))
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
            inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

std::vector<std::uint8_t> ReadInput(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, CorpusAndRegressionsKeepTheInvariants)
{
    const Target& target = GetParam();
    std::vector<std::filesystem::path> seeds = InputsOf(std::string("corpus/") + target.name);
    EXPECT_FALSE(seeds.empty()) << "no seed corpus for " << target.name;
    std::vector<std::filesystem::path> inputs = seeds;
    for (const auto& found : InputsOf(std::string("regressions/") + target.name))
        inputs.push_back(found);
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.string());
        std::vector<std::uint8_t> bytes = ReadInput(input);
        int result = target.entry(bytes.data(), bytes.size());
        EXPECT_TRUE(result == 0 || result == -1) << result;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(targets),
                         [](const ::testing::TestParamInfo<Target>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
