// `cmake --install` of this build into a fresh temporary prefix, as a
// packager or user runs it: the programs, the desktop entry, the icon and
// the manual pages land where the desktop and man look for them, and each
// is usable there. Assumes the build is complete (CTest runs after it) and
// that desktop-file-validate and groff are installed (scripts/setup).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Finished {
    int exitCode;
    std::string output;  // stdout and stderr together
};

// Runs a program (found on PATH) to its end.
Finished RunProgram(const std::vector<std::string>& args)
{
    int out[2];
    if (pipe(out) != 0)
        return {-1, "pipe failed"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    close(out[0]);
    if (spawned != 0)
        return {-1, args[0] + ": cannot start"};
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value of "Key=" in the [Desktop Entry] group; empty when missing.
std::string DesktopValue(const std::string& entry, const std::string& key)
{
    std::string wanted = "\n" + key + "=";
    std::size_t at = ("\n" + entry).find(wanted);
    if (at == std::string::npos)
        return "";
    std::size_t start = at + wanted.size() - 1;
    return entry.substr(start, entry.find('\n', start) - start);
}

std::uint32_t BigEndian32(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

class Install : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/orvik-install-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        prefix = pattern;
        Finished install = RunProgram({ORVIK_CMAKE_COMMAND, "--install", ORVIK_BINARY_DIR, "--prefix", prefix.string()});
        installOutput = install.output;
        installExit = install.exitCode;
    }
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(prefix, ignored);
    }
    void SetUp() override { ASSERT_EQ(installExit, 0) << installOutput; }

    static inline fs::path prefix;
    static inline std::string installOutput;
    static inline int installExit = -1;
};

TEST_F(Install, ProgramsLandInBinAndRun)
{
    for (const char* program : {"orvik-view", "orvik-send"}) {
        SCOPED_TRACE(program);
        fs::path path = prefix / "bin" / program;
        EXPECT_EQ(access(path.c_str(), X_OK), 0);
    }
    // The installed programs run from their new place.
    for (const char* program : {"orvik-view", "orvik-send"}) {
        Finished version = RunProgram({(prefix / "bin" / program).string(), "--version"});
        EXPECT_EQ(version.exitCode, 0) << program;
        EXPECT_EQ(version.output.rfind(std::string(program) + " ", 0), 0u) << version.output;
    }
    // Build-only helpers stay out.
    for (const char* helper : {"orvik-samples", "orvik-shot", "orvik-icon-export"})
        EXPECT_FALSE(fs::exists(prefix / "bin" / helper)) << helper;
}

TEST_F(Install, DesktopEntryIsValidAndNamesTheInstalledFiles)
{
    fs::path entry = prefix / "share/applications/orvik-view.desktop";
    ASSERT_TRUE(fs::is_regular_file(entry));
    Finished validate = RunProgram({"desktop-file-validate", entry.string()});
    EXPECT_EQ(validate.exitCode, 0) << validate.output;
    EXPECT_EQ(validate.output, "") << "warnings or hints from desktop-file-validate";
    std::string text = ReadFile(entry);
    EXPECT_EQ(DesktopValue(text, "Type"), "Application");
    // It opens JPEG files ("Open with" in a file manager): the program
    // takes the files that the desktop puts in for %F.
    EXPECT_EQ(DesktopValue(text, "Exec"), "orvik-view %F");
    EXPECT_EQ(DesktopValue(text, "MimeType"), "image/jpeg;");
    EXPECT_EQ(access((prefix / "bin/orvik-view").c_str(), X_OK), 0);
    EXPECT_EQ(DesktopValue(text, "Icon"), "orvik-view");
}

TEST_F(Install, IconsArePngsOfTheirThemeSize)
{
    fs::path theme = prefix / "share/icons/hicolor";
    std::set<std::string> found;
    for (const fs::directory_entry& size : fs::directory_iterator(theme)) {
        fs::path icon = size.path() / "apps/orvik-view.png";
        SCOPED_TRACE(icon.string());
        ASSERT_TRUE(fs::is_regular_file(icon));
        std::string png = ReadFile(icon);
        ASSERT_GE(png.size(), 24u);
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(png.substr(12, 4), "IHDR");
        std::string side = std::to_string(BigEndian32(png, 16));
        EXPECT_EQ(size.path().filename().string(), side + "x" + std::to_string(BigEndian32(png, 20)));
        found.insert(size.path().filename().string());
    }
    // The sizes the icon export writes, up to those of application grids.
    EXPECT_EQ(found, (std::set<std::string>{"32x32", "48x48", "64x64", "128x128", "256x256"}));
}

TEST_F(Install, ManualPagesFormatWithoutWarnings)
{
    for (const char* page : {"orvik-view.1", "orvik-send.1"}) {
        SCOPED_TRACE(page);
        fs::path path = prefix / "share/man/man1" / page;
        ASSERT_TRUE(fs::is_regular_file(path));
        Finished format = RunProgram({"groff", "-man", "-Tutf8", "-ww", "-z", path.string()});
        EXPECT_EQ(format.exitCode, 0);
        EXPECT_EQ(format.output, "");
        std::string name = std::string(page).substr(0, std::string(page).size() - 2);
        EXPECT_NE(ReadFile(path).find(".SH NAME\n" + name + " \\-"), std::string::npos);
    }
}

}  // namespace
