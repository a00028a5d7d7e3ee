// scripts/package over this build, as a user or a release runs it: the
// Debian package it writes is named for the version and the architecture,
// declares what it needs, holds the installed files with the programs
// stripped, unpacks (dpkg -x) into a scratch root whose programs run on the
// system's libraries, and lintian finds no error or warning in it. Assumes
// the build is complete (CTest runs after it: the script is told not to
// build) and that dpkg-dev, file and lintian are installed (scripts/setup).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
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
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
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

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The package names of a Depends field: "a (>= 1), b | c" gives a, b, c.
std::set<std::string> DependedOn(const std::string& field)
{
    std::set<std::string> names;
    std::string name;
    bool inName = true;
    for (char c : field + ",") {
        if (c == ',' || c == '|') {
            if (!name.empty())
                names.insert(name);
            name.clear();
            inName = true;
        } else if (c == ' ' || c == '(' || c == ':') {
            inName = inName && name.empty();
        } else if (inName) {
            name.push_back(c);
        }
    }
    return names;
}

class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/orvik-package-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scratch = pattern;
        Finished arch = RunProgram({"dpkg", "--print-architecture"});
        ASSERT_EQ(arch.exitCode, 0) << arch.output;
        expected = scratch / "out" /
                   ("orvik-view_" ORVIK_VERSION "_" +
                    arch.output.substr(0, arch.output.find('\n')) + ".deb");
        made = RunProgram({ORVIK_SOURCE_DIR "/scripts/package", "--no-build", ORVIK_BINARY_DIR,
                           (scratch / "out").string()});
        if (made.exitCode == 0)
            unpacked = RunProgram({"dpkg", "-x", expected.string(), (scratch / "root").string()});
    }
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }
    void SetUp() override
    {
        // The script prints the package's path and nothing else.
        ASSERT_EQ(made.exitCode, 0) << made.output;
        ASSERT_EQ(made.output, expected.string() + "\n");
        ASSERT_TRUE(fs::is_regular_file(expected));
        ASSERT_EQ(unpacked.exitCode, 0) << unpacked.output;
    }

    static std::string Field(const std::string& name)
    {
        Finished field = RunProgram({"dpkg-deb", "--field", expected.string(), name});
        EXPECT_EQ(field.exitCode, 0) << field.output;
        return field.output.substr(0, field.output.find('\n'));
    }

    static inline fs::path scratch;
    static inline fs::path expected;
    static inline Finished made{-1, ""};
    static inline Finished unpacked{-1, ""};
};

TEST_F(Package, DeclaresItselfAndWhatItNeeds)
{
    EXPECT_EQ(Field("Package"), "orvik-view");
    EXPECT_EQ(Field("Version"), ORVIK_VERSION);
    EXPECT_EQ(Field("Section"), "graphics");
    std::string depends = Field("Depends");
    std::set<std::string> names = DependedOn(depends);
    // Linked (found by dpkg-shlibdeps), and what is loaded: Qt's Wayland
    // plugin, libcurl for downloads.
    for (const char* needed : {"libc6", "libstdc++6", "libqt6core6", "libqt6gui6", "libqt6widgets6",
                               "libjpeg62-turbo", "qt6-wayland", "libcurl4"})
        EXPECT_EQ(names.count(needed), 1u) << needed << " missing from " << depends;
}

TEST_F(Package, HoldsTheInstalledFilesWithTheProgramsStripped)
{
    fs::path root = scratch / "root";
    std::set<std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory())
            files.insert(fs::relative(entry.path(), root).string());
    std::set<std::string> wanted{
        "usr/bin/orvik-view",
        "usr/bin/orvik-send",
        "usr/share/applications/orvik-view.desktop",
        "usr/share/man/man1/orvik-view.1.gz",
        "usr/share/man/man1/orvik-send.1.gz",
        "usr/share/doc/orvik-view/copyright",
        "usr/share/doc/orvik-view/changelog.gz",
    };
    for (const char* size : {"32x32", "48x48", "64x64", "128x128", "256x256"})
        wanted.insert(std::string("usr/share/icons/hicolor/") + size + "/apps/orvik-view.png");
    EXPECT_EQ(files, wanted);

    for (const char* program : {"orvik-view", "orvik-send"}) {
        SCOPED_TRACE(program);
        fs::path path = root / "usr/bin" / program;
        EXPECT_EQ(access(path.c_str(), X_OK), 0);
        Finished kind = RunProgram({"file", "-b", path.string()});
        EXPECT_NE(kind.output.find(", stripped"), std::string::npos) << kind.output;
    }
    EXPECT_EQ(ReadFile(root / "usr/share/applications/orvik-view.desktop"),
              ReadFile(ORVIK_SOURCE_DIR "/data/orvik-view.desktop"));
    // Manual pages are read compressed; man finds them under their names.
    for (const char* page : {"orvik-view.1.gz", "orvik-send.1.gz"}) {
        Finished unpack =
            RunProgram({"gzip", "-dc", (root / "usr/share/man/man1" / page).string()});
        EXPECT_EQ(unpack.exitCode, 0) << page;
        EXPECT_NE(unpack.output.find(".SH NAME\n"), std::string::npos) << page;
    }
}

TEST_F(Package, InstalledProgramsRunOnTheSystemLibraries)
{
    for (const char* program : {"orvik-view", "orvik-send"}) {
        fs::path path = scratch / "root/usr/bin" / program;
        Finished version = RunProgram({path.string(), "--version"});
        EXPECT_EQ(version.exitCode, 0) << program;
        EXPECT_EQ(version.output, std::string(program) + " " ORVIK_VERSION "\n");
    }
}

TEST_F(Package, LintianFindsNoErrorOrWarning)
{
    Finished lintian = RunProgram({"lintian", expected.string()});
    EXPECT_EQ(lintian.exitCode, 0) << lintian.output;
    for (const std::string& line : Lines(lintian.output)) {
        EXPECT_NE(line.rfind("E: ", 0), 0u) << lintian.output;
        EXPECT_NE(line.rfind("W: ", 0), 0u) << lintian.output;
    }
}

}  // namespace
