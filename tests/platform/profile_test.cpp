// The profile service: entries under names with blanks, the documented file
// form and path, fitting entries into the caller's buffer, keeping other
// entries, replacing the file as a whole, broken and unwritable profiles,
// and several processes reading and writing one profile at once.
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/pmprf.h"
#include "tests/platform/profile_fixture.h"

namespace {

using namespace std::string_literals;
using Bytes = std::vector<BYTE>;

// Both names hold blanks, so they appear in the file as %20 and most tests here pass through that
// escaping.
const char App[] = "Belmaro QIVs";
const char Key[] = "Glimmet by Wendrel";

BOOL Write(const char* application, const char* key, const Bytes& data)
{
    return PrfWriteProfileData(HINI_USERPROFILE, application, key, data.data(),
                               static_cast<ULONG>(data.size()));
}

// The entry when the query succeeds with room to spare, else nothing.
std::optional<Bytes> Query(const char* application, const char* key)
{
    // size goes in as the capacity, 64, and comes back as the entry's length. A truncated entry
    // returns FALSE, so one longer than 64 bytes comes out as nothing, just like a missing one.
    Bytes buffer(64, 0xEE);
    ULONG size = static_cast<ULONG>(buffer.size());
    if (!PrfQueryProfileData(HINI_USERPROFILE, application, key, buffer.data(), &size))
        return std::nullopt;
    buffer.resize(size);
    return buffer;
}

// Counts newline characters, so text after the last newline is not counted as a line.
int CountLines(const std::string& text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Runs body in a child process; the child's exit code is body's result.
int RunInChild(const std::function<int()>& body)
{
    // _exit keeps the child from running the exit handlers and flushing the buffers it copied from
    // the test program. A failed fork or a child killed by a signal gives -1, which no exit code,
    // being 0 to 255, can equal.
    pid_t child = fork();
    if (child == 0)
        _exit(body());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace

TEST_F(ProfileTest, EntryRoundTripsUnderNamesWithBlanks)
{
    // Holds a NUL, a byte above 0x7F and the characters with a meaning in the file form: the
    // closing parenthesis and backslash of a byte array, and separators, quotes and comment signs
    // of an ini file.
    Bytes awkward = {0x00, 0xFF, '(', ')', '\\', '\n', '=', ',', ';', '#', '"', '%', ' '};
    ASSERT_TRUE(Write(App, Key, awkward));
    EXPECT_EQ(Query(App, Key), awkward);
    // The first word of a name must not match the whole name.
    EXPECT_EQ(Query(App, "Glimmet"), std::nullopt);
    EXPECT_EQ(Query("Belmaro", Key), std::nullopt);

    std::string text = ReadFile(ProfilePath());
    EXPECT_NE(text.find("[Belmaro%20QIVs]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nGlimmet%20by%20Wendrel="), std::string::npos) << text;
}

TEST_F(ProfileTest, ReadsHandWrittenFileInDocumentedForm)
{
    // The file holds \x3\x1-\x1 with single backslashes. The dash cannot continue the hex escape
    // \x1, so it ends it and stands for itself, 0x2D, which makes four bytes.
    WriteFile(ProfilePath(),
              "[Belmaro%20QIVs]\n"
              "Glimmet%20by%20Wendrel=@ByteArray(\\x3\\x1-\\x1)\n");
    EXPECT_EQ(Query(App, Key), (Bytes{0x03, 0x01, 0x2D, 0x01}));
}

TEST_F(ProfileTest, QueryFitsEntryIntoBuffer)
{
    // result, size and buffer are what a query into four bytes must leave. For the six-byte entry
    // that is FALSE, size 4 and the first four bytes. A stored empty entry and a missing one both
    // give size 0, and only the result tells them apart.
    struct Case {
        const char* key;
        Bytes entry;
        BOOL result;
        ULONG size;
        std::array<BYTE, 4> buffer;
    };
    const Case cases[] = {
        {"empty", {}, TRUE, 0, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"shorter", {1, 2, 3}, TRUE, 3, {1, 2, 3, 0xEE}},
        {"exact", {1, 2, 3, 4}, TRUE, 4, {1, 2, 3, 4}},
        {"longer", {1, 2, 3, 4, 5, 6}, FALSE, 4, {1, 2, 3, 4}},
        {"missing", {}, FALSE, 0, {0xEE, 0xEE, 0xEE, 0xEE}},
    };
    // The entries are stored before the first query, so each is looked up among the others.
    // "missing" is never written.
    for (const Case& c : cases) {
        if (std::strcmp(c.key, "missing") != 0) {
            ASSERT_TRUE(Write(App, c.key, c.entry)) << c.key;
        }
    }
    for (const Case& c : cases) {
        std::array<BYTE, 4> buffer = {0xEE, 0xEE, 0xEE, 0xEE};
        ULONG size = 4;
        EXPECT_EQ(PrfQueryProfileData(HINI_USERPROFILE, App, c.key, buffer.data(), &size),
                  c.result)
            << c.key;
        EXPECT_EQ(size, c.size) << c.key;
        EXPECT_EQ(buffer, c.buffer) << c.key;
    }
}

// A query must set size to 0, leave the buffer alone and not create the file.
TEST_F(ProfileTest, MissingFileIsNoEntry)
{
    std::array<BYTE, 4> buffer = {0xEE, 0xEE, 0xEE, 0xEE};
    ULONG size = 4;
    EXPECT_FALSE(PrfQueryProfileData(HINI_USERPROFILE, App, Key, buffer.data(), &size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer, (std::array<BYTE, 4>{0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_FALSE(std::filesystem::exists(ProfilePath()));
}

TEST_F(ProfileTest, RejectsNamesAndProfilesItCannotStore)
{
    const Bytes data = {1};
    struct Case {
        HINI profile;
        const char* application;
        const char* key;
    };
    // Empty and null names, names with a slash or backslash, and a profile handle other than
    // HINI_USERPROFILE must fail for both writing and reading.
    const Case cases[] = {
        {HINI_USERPROFILE, "", Key}, {HINI_USERPROFILE, App, ""},
        {HINI_USERPROFILE, "a/b", Key}, {HINI_USERPROFILE, App, "a\\b"},
        {HINI_USERPROFILE, nullptr, Key}, {HINI_USERPROFILE, App, nullptr},
        {1, App, Key},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(PrfWriteProfileData(c.profile, c.application, c.key, data.data(), 1));
        BYTE buffer[4];
        // Set again for each case because the query overwrites it; starting from 4 shows that a
        // refused query really sets it to 0.
        ULONG size = 4;
        EXPECT_FALSE(PrfQueryProfileData(c.profile, c.application, c.key, buffer, &size));
        EXPECT_EQ(size, 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(ProfilePath()));
}

TEST_F(ProfileTest, WriteKeepsEveryOtherEntry)
{
    // These values are plain text, not byte arrays, and must come through four writes to other
    // sections unchanged and in the same order.
    WriteFile(ProfilePath(),
              "[Other%20Tool]\n"
              "colour=dark blue\n"
              "count=3\n");
    ASSERT_TRUE(Write(App, Key, {1, 1, 1, 1}));
    ASSERT_TRUE(Write(App, "second key", {2}));
    ASSERT_TRUE(Write("Third App", Key, {3}));
    // Writes the first key again, so the query below must find the new value and not the old one.
    ASSERT_TRUE(Write(App, Key, {4, 4, 4, 4}));

    EXPECT_EQ(Query(App, Key), (Bytes{4, 4, 4, 4}));
    EXPECT_EQ(Query(App, "second key"), (Bytes{2}));
    EXPECT_EQ(Query("Third App", Key), (Bytes{3}));
    std::string text = ReadFile(ProfilePath());
    EXPECT_NE(text.find("[Other%20Tool]\ncolour=dark blue\ncount=3\n"), std::string::npos)
        << text;
}

TEST_F(ProfileTest, WriteReplacesTheFileAsAWhole)
{
    ASSERT_TRUE(Write(App, Key, {1, 2, 3, 4}));
    std::string before = ReadFile(ProfilePath());
    // A reader that opened the old file keeps reading all of it.
    std::ifstream reader(ProfilePath(), std::ios::binary);
    // The reader has the file open but has read nothing yet. Had this write changed the file in
    // place, the new bytes would show up in seen.
    ASSERT_TRUE(Write(App, "another key", Bytes(100, 7)));
    std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, before);

    // Nothing is left beside the profile: no temporary file, no lock file.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(ProfilePath().parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"profile.ini"});
}

TEST_F(ProfileTest, BrokenFilesReadAsNoEntry)
{
    std::string randomBytes;
    unsigned seed = 12345;
    for (int i = 0; i < 2000; ++i) {
        // The unsigned arithmetic wraps, and with the fixed seed the bytes are the same in each
        // run. The shift takes bits 16 to 23, since the low bits of such a generator repeat after
        // a short cycle.
        seed = seed * 1103515245u + 12345u;
        randomBytes.push_back(static_cast<char>(seed >> 16));
    }
    struct Case {
        const char* what;
        std::string contents;
    };
    // The s suffix keeps the full length of the last case. As a plain C string it would end at its
    // first NUL and only repeat the empty file.
    const Case cases[] = {
        {"empty file", ""},
        {"random bytes", randomBytes},
        {"raw bytes instead of a byte array",
         "[Belmaro%20QIVs]\nGlimmet%20by%20Wendrel=\x02\x01\x30\x01\n"s},
        {"text value", "[Belmaro%20QIVs]\nGlimmet%20by%20Wendrel=hello\n"},
        {"unclosed byte array", "[Belmaro%20QIVs]\nGlimmet%20by%20Wendrel=@ByteArray(\\x3\\x1-\n"},
        {"unclosed section", "[Belmaro%20QIVs\nGlimmet%20by%20Wendrel=@ByteArray(\\x3\\x1-\\x1)\n"},
        {"NUL bytes", "\0\0\0\0[Belmaro%20QIVs]\0\n\0"s},
    };
    // Each case in a profile of its own, so no file is rewritten in place.
    int index = 0;
    for (const Case& c : cases) {
        // index++ picks the directory and moves on, so index - 1 on the next line names the same
        // one: 0 for the first case, 1 for the second.
        setenv("XDG_CONFIG_HOME", (top / std::to_string(index++)).c_str(), 1);
        WriteFile(top / std::to_string(index - 1) / "orvik" / "profile.ini", c.contents);
        // However often it is asked, while the file stays as it is.
        for (int again = 0; again < 3; ++again)
            EXPECT_EQ(Query(App, Key), std::nullopt) << c.what << ", query " << again;
        // The next write replaces the broken file with a sound one.
        ASSERT_TRUE(Write(App, Key, {9, 9, 9, 9})) << c.what;
        EXPECT_EQ(Query(App, Key), (Bytes{9, 9, 9, 9})) << c.what;
    }
}

TEST_F(ProfileTest, BrokenFileReplacedFromOutsideReadsAtOnce)
{
    // The section header lacks its closing bracket. Two queries run before the repair, so a
    // remembered failure would show up in the third. The repaired file is one byte longer.
    WriteFile(ProfilePath(), "[Belmaro%20QIVs\nGlimmet%20by%20Wendrel=@ByteArray(\\x3\\x1-\\x1)\n");
    EXPECT_EQ(Query(App, Key), std::nullopt);
    EXPECT_EQ(Query(App, Key), std::nullopt);
    WriteFile(ProfilePath(), "[Belmaro%20QIVs]\nGlimmet%20by%20Wendrel=@ByteArray(\\x3\\x1-\\x1)\n");
    EXPECT_EQ(Query(App, Key), (Bytes{3, 1, 0x2D, 1}));
}

TEST_F(ProfileTest, EveryTruncationOfTheEntryReadsAsNoEntry)
{
    ASSERT_TRUE(Write(App, Key, {3, 1, 0x2D, 1}));
    std::string whole = ReadFile(ProfilePath());
    // The entry itself has no parenthesis, so the last one in the file closes the byte array. The
    // longest cut, at close, drops it and what follows; one character more makes the entry
    // readable again, even without the final newline.
    size_t close = whole.rfind(')');
    ASSERT_NE(close, std::string::npos) << whole;
    // Every cut has another length, so every read sees a changed file.
    for (size_t cut = 0; cut <= close; ++cut) {
        WriteFile(ProfilePath(), whole.substr(0, cut));
        EXPECT_EQ(Query(App, Key), std::nullopt) << "cut at " << cut << ": " << whole.substr(0, cut);
    }
    WriteFile(ProfilePath(), whole.substr(0, close + 1));
    EXPECT_EQ(Query(App, Key), (Bytes{3, 1, 0x2D, 1}));
}

TEST_F(ProfileTest, PathFollowsXdgConfigHomeElseHome)
{
    // The destructor also runs when an ASSERT leaves the test early, so later tests in this
    // process get the old HOME back, or none if it was unset.
    struct Restore {
        std::optional<std::string> home;
        ~Restore()
        {
            if (home)
                setenv("HOME", home->c_str(), 1);
            else
                unsetenv("HOME");
        }
    } restore;
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    if (const char* home = getenv("HOME"))
        restore.home = home;
    setenv("HOME", (top / "home").c_str(), 1);
    const std::filesystem::path homeProfile = top / "home" / ".config" / "orvik" / "profile.ini";

    ASSERT_TRUE(Write(App, Key, {1}));
    EXPECT_TRUE(std::filesystem::exists(ProfilePath()));
    EXPECT_FALSE(std::filesystem::exists(homeProfile));

    for (const char* ignored : {"", "relative/config"}) {
        setenv("XDG_CONFIG_HOME", ignored, 1);
        // Without this, the file from the first pass would satisfy the check in the second.
        // Removing a file that does not exist yet is no error.
        std::filesystem::remove(homeProfile);
        ASSERT_TRUE(Write(App, Key, {2})) << ignored;
        EXPECT_TRUE(std::filesystem::exists(homeProfile)) << ignored;
    }
    unsetenv("XDG_CONFIG_HOME");
    // The file under configHome still holds 1 and the one under HOME holds 2, so the value shows
    // which of them was read.
    EXPECT_EQ(Query(App, Key), (Bytes{2}));
}

// One line with the path and the reason, and only once for the same
// cause however often the settings are written.
TEST_F(ProfileTest, UnwritableProfileLeavesOneLineOnStderr)
{
    struct Case {
        const char* what;
        std::function<void()> prepare;
        const char* reason;
    };
    // Both cases use the same path in the same process, so the second also shows that a new reason
    // is reported after an earlier one.
    const Case cases[] = {
        {"parent is a regular file", [&] { WriteFile(configHome, "not a directory\n"); },
         "Not a directory"},
        {"profile is a directory", [&] { std::filesystem::create_directories(ProfilePath()); },
         "Is a directory"},
    };
    for (const Case& c : cases) {
        // The first case leaves a regular file where the second needs a directory.
        std::filesystem::remove_all(configHome);
        c.prepare();
        // Capturing spans both writes, so the single line counted below covers the repeated
        // failure too.
        testing::internal::CaptureStderr();
        BOOL written = Write(App, Key, {1, 2, 3, 4});
        BOOL again = Write(App, Key, {5, 6, 7, 8});
        std::string message = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(written) << c.what;
        EXPECT_FALSE(again) << c.what;
        EXPECT_EQ(CountLines(message), 1) << c.what << ": " << message;
        EXPECT_NE(message.find("cannot write the profile " + ProfilePath().string() + ": " +
                               c.reason + "\n"),
                  std::string::npos)
            << c.what << ": " << message;
        EXPECT_EQ(Query(App, Key), std::nullopt) << c.what;
    }
}

// mkdtemp opens top to its owner alone, so others need search permission on it before the child
// can reach the profile directory as another user.
TEST_F(ProfileTest, ReadOnlyDirectoryForUnprivilegedUser)
{
    // Root writes everywhere, so the write runs as nobody in a child.
    std::filesystem::permissions(top, std::filesystem::perms::owner_all |
                                          std::filesystem::perms::group_exec |
                                          std::filesystem::perms::others_exec);
    std::filesystem::create_directories(ProfilePath().parent_path());
    std::filesystem::permissions(configHome, std::filesystem::perms::all);
    // Only this last directory denies writing. It stays empty, so TearDown can still remove it
    // through its writable parent.
    std::filesystem::permissions(ProfilePath().parent_path(),
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::owner_exec |
                                     std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // The child exits with 0 if the write was refused, 1 if it succeeded and 2 if it could not
    // change user. It is waited for before the pipe is read, so its message has to fit into the
    // pipe's buffer.
    int result = RunInChild([&] {
        close(pipeEnds[0]);
        dup2(pipeEnds[1], 2);
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return 2;
        BYTE record[4] = {1, 2, 3, 4};
        return PrfWriteProfileData(HINI_USERPROFILE, App, Key, record, 4) ? 1 : 0;
    });
    // While the parent holds a write end open, read never reports the end of the data and the loop
    // below would hang.
    close(pipeEnds[1]);
    std::string message;
    char chunk[256];
    for (ssize_t got; (got = read(pipeEnds[0], chunk, sizeof chunk)) > 0;)
        message.append(chunk, static_cast<size_t>(got));
    close(pipeEnds[0]);

    EXPECT_EQ(result, 0) << message;
    EXPECT_EQ(CountLines(message), 1) << message;
    EXPECT_NE(message.find(ProfilePath().string()), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(ProfilePath()));
}

TEST_F(ProfileTest, ReaderSeesWholeEntriesWhileAnotherProcessWrites)
{
    const Bytes first = {1, 2, 3, 4};
    // Differs from first in length as well as content, and includes a backslash, a closing
    // parenthesis, a NUL and a newline, so a mixed or badly escaped entry equals neither.
    const Bytes second = {0x30, 0x31, 0x5C, 0x29, 0x00, 0xFF, 0x0A};
    ASSERT_TRUE(Write(App, Key, first));
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        for (int i = 0; i < 200; ++i)
            if (!Write(App, Key, i % 2 ? first : second))
                _exit(1);
        _exit(0);
    }
    int reads = 0;
    int status = 0;
    bool running = true;
    while (running || reads < 200) {
        // waitpid returns 0 while the writer runs. Once it has been collected, the short circuit
        // prevents another call, which would fail. The loop goes on until the writer is done and
        // at least 200 reads were made.
        running = running && waitpid(writer, &status, WNOHANG) == 0;
        std::optional<Bytes> entry = Query(App, Key);
        // An empty result fails as well, so the profile must not be missing even for a moment
        // between two writes.
        ASSERT_TRUE(entry == first || entry == second) << "read " << reads;
        ++reads;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProfileTest, ConcurrentWritersKeepEachOthersEntries)
{
    constexpr int Writers = 4;
    // This entry exists before the fork and no child writes it, so it is lost if a writer saves a
    // file built without it.
    ASSERT_TRUE(Write(App, Key, {0}));
    std::vector<pid_t> children;
    for (int w = 0; w < Writers; ++w) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each child rewrites only its own key, 25 times. If two read the same old file and
            // both replaced it, the later one would drop the other's new key.
            std::string key = "writer " + std::to_string(w);
            for (int i = 0; i < 25; ++i)
                if (!Write(App, key.c_str(), {static_cast<BYTE>(w), 0x55}))
                    _exit(1);
            _exit(0);
        }
        children.push_back(child);
    }
    // The entries are checked only after the last writer has ended, when the file no longer
    // changes.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(Query(App, Key), (Bytes{0}));
    for (int w = 0; w < Writers; ++w) {
        std::string key = "writer " + std::to_string(w);
        EXPECT_EQ(Query(App, key.c_str()), (Bytes{static_cast<BYTE>(w), 0x55})) << key;
    }
}
