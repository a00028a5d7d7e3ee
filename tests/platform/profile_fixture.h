// Test support for the profile: a private temporary XDG_CONFIG_HOME per
// test, the profile file's documented path inside it, and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Gives a test its own temporary directory and points XDG_CONFIG_HOME at a config directory inside
// it, so profile calls made by the test process and its forked children stay there. SetUp only
// names that directory; WriteFile or the profile service has to create it. TearDown removes the
// tree but leaves the variable set, and the next SetUp overwrites it.
class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvik-profile-XXXXXX").string();
        // mkdtemp writes the real name over the X's, so pattern names the directory only after
        // this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        top = pattern;
        configHome = top / "config";
        setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::permissions(top, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(top, ignored);
    }

    std::filesystem::path ProfilePath() const { return configHome / "orvik" / "profile.ini"; }

    static void WriteFile(const std::filesystem::path& path, const std::string& contents)
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << contents;
        ASSERT_TRUE(out.good());
    }
    static std::string ReadFile(const std::filesystem::path& path)
    {
        // A file that cannot be opened reads as an empty string.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path top;
    std::filesystem::path configHome;
};
