// orvik-send --follow and --watch as users run them, into a queue that the
// test owns: the download writers against both modes (what was sent, how
// it ended, the sender's lines and exit status), the end rules of a
// followed file, and which files a watch sends under which names.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "tests/support/download_writers.h"
#include "tests/tools/send_harness.h"

namespace {

constexpr auto StateBound = std::chrono::seconds(60);

// Polls done() until it holds (true) or StateBound passes.
bool WaitFor(const std::function<bool()>& done)
{
    auto bound = std::chrono::steady_clock::now() + StateBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > bound)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string TextOf(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FollowTest : public SendTest {
protected:
    void SetUp() override
    {
        SendTest::SetUp();
        OwnQueue();
        std::signal(SIGPIPE, SIG_IGN);
    }

    // Starts orvik-send with args, its stderr into a file of the test's.
    void StartSender(const std::vector<std::string>& args)
    {
        errPath = top / ("stderr-" + std::to_string(++senders) + ".txt");
        int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        sender = std::make_unique<Sender>();
        sender->Start(args, -1, fd);
        close(fd);
    }
    std::string Said() { return TextOf(errPath); }

    // Reads the elements of files files on a thread of its own, answering
    // each as a viewer that showed it whole.
    void ReadInBackground(int files)
    {
        filesRead = false;
        reader = std::thread([this, files] {
            elements = ReadTransfers(files);
            filesRead = true;
        });
    }
    void JoinReader()
    {
        if (reader.joinable())
            reader.join();
    }
    void TearDown() override
    {
        JoinReader();
        SendTest::TearDown();
    }

    // The waits of a writer against this sender.
    WriterWaits Waits()
    {
        WriterWaits waits;
        waits.senderRead = [this](const std::string& path, std::uint64_t bytes) {
            EXPECT_TRUE(WaitFor([&] {
                std::optional<std::uint64_t> at = ReadOffsetOf(sender->pid, path);
                return at && *at >= bytes;
            })) << path;
        };
        waits.senderSaid = [this](const std::string& text) {
            EXPECT_TRUE(WaitFor([&] { return Said().find(text) != std::string::npos; })) << text;
        };
        waits.fileEnded = [this] { EXPECT_TRUE(WaitFor([&] { return filesRead.load(); })); };
        return waits;
    }

    std::unique_ptr<Sender> sender;
    std::filesystem::path errPath;
    int senders = 0;
    std::thread reader;
    std::atomic<bool> filesRead{false};
    std::vector<Element> elements;
};

// Checks one file sent as the writer's outcome says: its data, its end
// code, the sender's lines.
void ExpectWriterOutcome(const std::vector<Element>& elements, const std::string& announced,
                         const Bytes& jpeg, const WriterOutcome& outcome)
{
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements[0].code, ReqSenderWindow);
    std::size_t at = 1;
    Bytes expected = outcome.whole ? jpeg : Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(outcome.cutBytes));
    ExpectFile(elements, at, announced, expected, 1024, outcome.whole ? ReqEnd7 : ReqEnd6);
    EXPECT_EQ(at, elements.size());
}

std::string ExpectedLines(const std::string& announced, const WriterOutcome& outcome)
{
    return outcome.says.empty() ? "" : "orvik-send: " + announced + ": " + outcome.says + "\n";
}

// Each writer with orvik-send --follow started once the file exists.
TEST_F(FollowTest, FollowSendsWhatEachWriterWrote)
{
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 320, 240);
    for (Writer writer : AllWriters()) {
        SCOPED_TRACE(WriterName(writer));
        std::filesystem::path folder = top / WriterName(writer);
        std::filesystem::create_directory(folder);
        WriterOutcome outcome = OutcomeOf(writer, jpeg);
        std::string written = (folder / WrittenName(writer, "pic.jpg")).string();
        std::string announced = (folder / "pic.jpg").string();
        // The file exists (its writer has it open) before the sender starts.
        WriterWaits waits = Waits();
        int early = open(written.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(early, 0);
        std::vector<std::string> args = {"--follow", written};
        args.insert(args.end(), outcome.senderArgs.begin(), outcome.senderArgs.end());
        StartSender(args);
        ReadInBackground(1);
        ASSERT_TRUE(RunWriter(writer, folder.string(), "pic.jpg", jpeg, waits));
        close(early);
        JoinReader();
        Finished run = sender->Wait();
        EXPECT_EQ(run.exitCode, outcome.exitCode);
        ExpectWriterOutcome(elements, announced, jpeg, outcome);
        EXPECT_EQ(Said(), ExpectedLines(announced, outcome));
    }
}

// Each writer into a folder that orvik-send --watch watches.
TEST_F(FollowTest, WatchSendsWhatEachWriterWrote)
{
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 320, 240);
    for (Writer writer : AllWriters()) {
        SCOPED_TRACE(WriterName(writer));
        std::filesystem::path folder = top / WriterName(writer);
        std::filesystem::create_directory(folder);
        WriterOutcome outcome = OutcomeOf(writer, jpeg);
        std::vector<std::string> args = {"--watch", folder.string()};
        args.insert(args.end(), outcome.senderArgs.begin(), outcome.senderArgs.end());
        StartSender(args);
        ASSERT_TRUE(WaitFor([&] { return HasInotifyWatch(sender->pid); }));
        ReadInBackground(1);
        ASSERT_TRUE(RunWriter(writer, folder.string(), "pic.jpg", jpeg, Waits()));
        JoinReader();
        kill(sender->pid, SIGINT);
        Finished run = sender->Wait();
        EXPECT_EQ(run.exitCode, outcome.exitCode);
        std::string announced = (folder / "pic.jpg").string();
        ExpectWriterOutcome(elements, announced, jpeg, outcome);
        EXPECT_EQ(Said(), ExpectedLines(announced, outcome));
    }
}

// A file that two writers have open ends only when the second closes it.
TEST_F(FollowTest, FollowedFileEndsWhenItsLastWriterClosesIt)
{
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 160, 120);
    std::string path = (top / "two.jpg").string();
    int first = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int second = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    std::size_t cut = CutPoint(jpeg);
    ASSERT_EQ(write(first, jpeg.data(), cut), static_cast<ssize_t>(cut));
    StartSender({"--follow", path});
    ReadInBackground(1);
    Waits().senderRead(path, cut);
    close(first);
    ASSERT_EQ(write(second, jpeg.data() + cut, jpeg.size() - cut),
              static_cast<ssize_t>(jpeg.size() - cut));
    close(second);
    JoinReader();
    EXPECT_EQ(sender->Wait().exitCode, 0);
    ExpectWriterOutcome(elements, path, jpeg, {true, 0, "", 0, {}});
    EXPECT_EQ(Said(), "");
}

// A writer that keeps the file open after its JPEG end marker: the file
// ends once it has stopped growing.
TEST_F(FollowTest, FollowedFileEndsAfterItsEndMarkerOnceItStopsGrowing)
{
    Bytes jpeg = MakeJpeg(JpegKind::Progressive, 160, 120);
    std::string path = (top / "open.jpg").string();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, jpeg.data(), jpeg.size()), static_cast<ssize_t>(jpeg.size()));
    StartSender({"--follow", path});
    ReadInBackground(1);
    JoinReader();
    EXPECT_EQ(sender->Wait().exitCode, 0);
    close(fd);
    ExpectWriterOutcome(elements, path, jpeg, {true, 0, "", 0, {}});
    EXPECT_EQ(Said(), "");
}

// A followed file replaced by another (renamed over it) ends cut short.
TEST_F(FollowTest, FollowedFileReplacedEndsCut)
{
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 160, 120);
    std::string path = (top / "replaced.jpg").string();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::size_t cut = CutPoint(jpeg);
    ASSERT_EQ(write(fd, jpeg.data(), cut), static_cast<ssize_t>(cut));
    StartSender({"--follow", path});
    ReadInBackground(1);
    Waits().senderRead(path, cut);
    std::filesystem::path other = MakeFile("other.jpg", 100, 3);
    std::filesystem::rename(other, path);
    JoinReader();
    EXPECT_EQ(sender->Wait().exitCode, 1);
    close(fd);
    WriterOutcome outcome{false, cut, "removed or replaced while it was followed (its end was sent early)", 1, {}};
    ExpectWriterOutcome(elements, path, jpeg, outcome);
    EXPECT_EQ(Said(), ExpectedLines(path, outcome));
}

// What a watch takes: JPEG files created or moved in, each once, in the
// order they appeared, a download's partial name under its final name; not
// other names, and not the final rename of a file already taken.
TEST_F(FollowTest, WatchSendsEachJpegOnceUnderItsFinalName)
{
    std::filesystem::path folder = top / "downloads";
    std::filesystem::path elsewhere = top / "elsewhere";
    std::filesystem::create_directory(folder);
    std::filesystem::create_directory(elsewhere);
    StartSender({"--watch", folder.string()});
    ASSERT_TRUE(WaitFor([&] { return HasInotifyWatch(sender->pid); }));
    struct Appearance {
        const char* written;  // the name written, then renamed to final
        const char* final;    // the name announced; null: not sent
    };
    const std::vector<Appearance> appearances = {
        {"a.jpg.part", "a.jpg"},           {"b.jpeg.crdownload", "b.jpeg"},
        {"c.JPG.download", "c.JPG"},       {".d.jpg.Qx81zT", "d.jpg"},
        {"notes.txt", nullptr},            {"e.png", nullptr},
        {"f.jfif", "f.jfif"},              {"g.tmp", "g.jpg"},
    };
    std::vector<std::pair<std::string, Bytes>> expected;
    ReadInBackground(7);
    unsigned seed = 20;
    for (const Appearance& item : appearances) {
        std::filesystem::path written = MakeFile("elsewhere/" + std::string(item.written), 1500, ++seed);
        Bytes data = Contents(written);
        // Moved in (g.tmp is renamed inside the folder, as downloaders do
        // with a name of their own); the partial names then renamed to
        // their final name, which is not sent again.
        std::filesystem::rename(written, folder / item.written);
        if (item.final != nullptr && std::string(item.written) != item.final)
            std::filesystem::rename(folder / item.written, folder / item.final);
        if (item.final != nullptr)
            expected.emplace_back((folder / item.final).string(), data);
    }
    std::filesystem::path last = MakeFile("elsewhere/last.jpg", 800, 99);
    Bytes lastData = Contents(last);
    std::filesystem::rename(last, folder / "last.jpg");
    expected.emplace_back((folder / "last.jpg").string(), lastData);
    JoinReader();
    kill(sender->pid, SIGINT);
    Finished run = sender->Wait();
    EXPECT_EQ(run.exitCode, 0) << Said();
    EXPECT_EQ(Said(), "");
    std::size_t at = 1;
    for (const auto& [name, data] : expected)
        ExpectFile(elements, at, name, data, 1024, ReqEnd7);
    EXPECT_EQ(at, elements.size());
}

struct ExistingCase {
    bool existing;
    std::vector<std::string> sent;  // in order
};

// Files already in the folder are sent only with --existing, the oldest
// first, before those that appear.
TEST_F(FollowTest, WatchSendsFilesAlreadyThereOnlyWhenAsked)
{
    for (const ExistingCase& item : {ExistingCase{false, {"new.jpg"}},
                                     ExistingCase{true, {"old.jpg", "newer.jpg", "new.jpg"}}}) {
        SCOPED_TRACE(item.existing ? "--existing" : "without --existing");
        std::filesystem::path folder = top / (item.existing ? "with" : "without");
        std::filesystem::create_directory(folder);
        std::filesystem::path newer = MakeFile((item.existing ? "with" : "without") + std::string("/newer.jpg.part"), 700, 1);
        std::filesystem::path old = MakeFile((item.existing ? "with" : "without") + std::string("/old.jpg"), 600, 2);
        std::filesystem::last_write_time(old, std::filesystem::last_write_time(newer) - std::chrono::hours(1));
        MakeFile((item.existing ? "with" : "without") + std::string("/skip.txt"), 10, 3);
        std::vector<std::string> args = {"--watch", folder.string()};
        if (item.existing)
            args.push_back("--existing");
        StartSender(args);
        ASSERT_TRUE(WaitFor([&] { return HasInotifyWatch(sender->pid); }));
        ReadInBackground(static_cast<int>(item.sent.size()));
        std::filesystem::path created = MakeFile("new.jpg", 900, 4);
        std::filesystem::rename(created, folder / "new.jpg");
        JoinReader();
        kill(sender->pid, SIGINT);
        EXPECT_EQ(sender->Wait().exitCode, 0) << Said();
        std::vector<std::string> names;
        for (const Element& element : elements)
            if (element.code == ReqFileStart)
                names.emplace_back(reinterpret_cast<const char*>(element.data.data()));
        std::vector<std::string> wanted;
        for (const std::string& name : item.sent)
            wanted.push_back((folder / name).string());
        EXPECT_EQ(names, wanted);
    }
}

}  // namespace
