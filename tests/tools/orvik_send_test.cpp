// orvik-send as users run it: a child process sending into a queue that the
// test owns (or no queue at all), with the elements checked one by one, its
// progress line read from pseudo-terminals of fixed widths, and the window
// it announces checked against the sessions the test builds around it.
// Each test has its own runtime directory, so its own queue socket.
#include "tests/tools/send_harness.h"

TEST_F(SendTest, HelpAndVersionGoToStdout)
{
    Finished help = RunSend({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.err, "");
    for (const char* text : {"orvik-send [options] FILE|URL...", "-n NAME -", "--block", "--rate",
                             "--window-pid", "session leader", "--quiet", "-V, --version",
                             "--follow FILE...", "--watch DIR [--existing]", "--stall-limit",
                             "Exit codes", "no viewer is running", "  7    a URL",
                             "ended early", "of the files it sent\n"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
    // Whole lines that fit a terminal of 80 columns.
    EXPECT_EQ(help.out.back(), '\n');
    for (size_t start = 0, end; (end = help.out.find('\n', start)) != std::string::npos;
         start = end + 1)
        EXPECT_LT(end - start, 80u) << help.out.substr(start, end - start);

    for (const char* flag : {"--version", "-V"}) {
        Finished version = RunSend({flag});
        EXPECT_EQ(version.exitCode, 0) << flag << version.err;
        EXPECT_EQ(version.err, "") << flag;
        EXPECT_EQ(version.out.rfind("orvik-send ", 0), 0u) << flag << version.out;
        EXPECT_EQ(CountLines(version.out), 1) << flag << version.out;
    }
}

TEST_F(SendTest, QueuePathPrintsTheSocketPathTried)
{
    Finished run = RunSend({"--queue-path"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, QueueSocketPathForName(QueueName().c_str()) + "\n");
    EXPECT_EQ(run.out.rfind((top / "run").string(), 0), 0u) << run.out;
}

// With no descriptors left for its wake-up pipe the sender cannot set up
// its signal handling: that is its own fault, not the viewer's.
TEST_F(SendTest, FailedSetUpIsAnInternalError)
{
#ifdef __SANITIZE_ADDRESS__
    // UBSan's checks beside ASan open pipes of their own to probe memory, so
    // a program without descriptors fails in them before it reaches ours.
    GTEST_SKIP() << "needs descriptors that the sanitizer runtime takes";
#endif
    OwnQueue();
    std::filesystem::path file = MakeFile("a.jpg", 10, 1);
    std::filesystem::path err = top / "err.txt";
    std::string command = "exec 2>'" + err.string() + "' 3>&-; ulimit -n 4; exec '" + SendTool +
                          "' '" + file.string() + "'";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    std::ifstream text(err);
    std::string line;
    std::getline(text, line);
    EXPECT_EQ(line.rfind("orvik-send: internal error", 0), 0u) << line;
}

struct UsageCase {
    std::vector<std::string> args;
    std::string says;  // the message after "orvik-send: ", up to " (try --help)"
};

TEST_F(SendTest, BadUsageIsOneLineInItsOwnWordsAndExitCode2)
{
    OwnQueue();
    const std::vector<UsageCase> cases = {
        {{}, "no file to send"},
        {{"-q"}, "no file to send"},
        {{"--bogus", "a.jpg"}, "unknown option: --bogus"},
        {{"a.jpg", "-x"}, "unknown option: -x"},
        {{"--block", "0", "a.jpg"}, "--block: not a byte count from 1 to 64M: 0"},
        {{"--block", "12Q", "a.jpg"}, "--block: not a byte count from 1 to 64M: 12Q"},
        {{"--block", "65M", "a.jpg"}, "--block: not a byte count from 1 to 64M: 65M"},
        {{"a.jpg", "--block"}, "--block needs a value"},
        {{"--rate", "fast", "a.jpg"}, "--rate: not a positive byte rate: fast"},
        {{"--rate", "0", "a.jpg"}, "--rate: not a positive byte rate: 0"},
        {{"a.jpg", "--rate"}, "--rate needs a value"},
        {{"--window-pid", "0", "a.jpg"}, "--window-pid: not a process id: 0"},
        {{"--window-pid", "-5", "a.jpg"}, "--window-pid: not a process id: -5"},
        {{"--window-pid", "abc", "a.jpg"}, "--window-pid: not a process id: abc"},
        {{"--window-pid=4294967296", "a.jpg"}, "--window-pid: not a process id: 4294967296"},
        {{"--window-pid", "\x1b[2J", "a.jpg"}, "--window-pid: not a process id: ?[2J"},
        {{"a.jpg", "--window-pid"}, "--window-pid needs a value"},
        {{"-", "-n"}, "-n needs a value"},
        {{"-", "--name="}, "--name needs a value"},
        {{"--quiet=maybe", "a.jpg"}, "--quiet takes no value: --quiet=maybe"},
        {{"-"}, "standard input (-) needs a name: -n NAME"},
        {{"-n", "a.jpg", "-", "-"}, "standard input (-) can be sent only once"},
        {{"-n", "a.jpg", "b.jpg"}, "-n NAME names standard input, but - is not among the files"},
        {{"--follow"}, "no file to send"},
        {{"--follow", "-n", "a.jpg", "-"}, "--follow takes files; standard input (-) is always followed"},
        {{"--follow", "http://127.0.0.1/a.jpg"}, "--follow takes files, not URLs: http://127.0.0.1/a.jpg"},
        {{"--watch"}, "--watch needs a value"},
        {{"--watch", "pics", "a.jpg"}, "--watch DIR takes no FILE: a.jpg"},
        {{"--watch", "pics", "--follow"}, "--watch and --follow exclude each other (a watch follows its files)"},
        {{"--existing", "a.jpg"}, "--existing goes with --watch DIR"},
        {{"--stall-limit", "5", "a.jpg"}, "--stall-limit goes with --follow or --watch"},
        {{"--follow", "--stall-limit", "0", "a.jpg"}, "--stall-limit: not a number of seconds from 1 to 55: 0"},
        {{"--follow", "--stall-limit", "56", "a.jpg"}, "--stall-limit: not a number of seconds from 1 to 55: 56"},
        {{"--follow", "--stall-limit", "1K", "a.jpg"}, "--stall-limit: not a number of seconds from 1 to 55: 1K"},
        {{"--follow=maybe", "a.jpg"}, "--follow takes no value: --follow=maybe"},
    };
    for (const UsageCase& item : cases) {
        std::string shown;
        for (const std::string& arg : item.args)
            shown += arg + " ";
        Finished run = RunSend(item.args);
        EXPECT_EQ(run.exitCode, 2) << shown << run.err;
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_EQ(run.err, "orvik-send: " + item.says + " (try --help)\n") << shown;
    }
}

TEST_F(SendTest, NoViewerSaysWhatToDoAndNamesTheSocket)
{
    std::filesystem::path file = MakeFile("a.jpg", 10, 1);
    Finished run = RunSend({file.string()});
    EXPECT_EQ(run.exitCode, 3);
    std::string socket = QueueSocketPathForName(QueueName().c_str());
    EXPECT_EQ(socket.rfind((top / "run").string(), 0), 0u) << socket;
    EXPECT_EQ(run.err, "orvik-send: no viewer is running; start orvik-view first (socket tried: '" +
                           socket + "')\n");
}

// A queue folder that others may open is never used, and the message says
// what is wrong with it.
TEST_F(SendTest, UnsafeQueueFolderIsNamed)
{
    std::filesystem::create_directory(top / "run" / "orvik");
    std::filesystem::permissions(top / "run" / "orvik", std::filesystem::perms::owner_all |
                                                            std::filesystem::perms::group_read);
    Finished run = RunSend({MakeFile("a.jpg", 10, 1).string()});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.err, "orvik-send: cannot use the viewer's queue folder '" +
                           (top / "run" / "orvik").string() +
                           "': open to other users (mode must be 0700)\n");
}

TEST_F(SendTest, ThrottledSendArrivesCompleteAndInOrder)
{
    OwnQueue();
    std::filesystem::path first = MakeFile("first.jpg", 3000, 1);
    std::filesystem::path empty = MakeFile("empty.jpg", 0, 2);
    std::filesystem::path last = MakeFile("last.jpg", 2048, 3);
    Sender sender;
    sender.Start({"--rate", "256K", "--block", "700", "--window-pid", "4242", first.string(),
                  empty.string(), last.string()});
    std::vector<Element> elements = ReadTransfers(3);
    Finished run = sender.Wait();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");

    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements[0].code, ReqSenderWindow);
    EXPECT_EQ(elements[0].data, WindowBlock(4242));
    size_t at = 1;
    ExpectFile(elements, at, first.string(), Contents(first), 700, ReqEnd7);
    ExpectFile(elements, at, empty.string(), {}, 700, ReqEnd7);
    ExpectFile(elements, at, last.string(), Contents(last), 700, ReqEnd7);
    EXPECT_EQ(at, elements.size());
    // Full blocks but the last of each file.
    EXPECT_EQ(elements[2].data.size(), 700u);
    EXPECT_EQ(elements[6].data.size(), 3000u - 4 * 700u);
}

struct WindowCase {
    const char* name;
    Launch launch;
    bool leaderWatched;  // the session leader, else the parent (the test)
};

// The default window is the session leader (the shell of the terminal), so
// a send from a short-lived sh -c names the shell that outlives it; with no
// session leader to watch (the sender leads its own session, or the leader
// has ended) it is the parent. For the orphan the test adopts the sender, so
// the test is its parent.
TEST_F(SendTest, DefaultWindowIsTheSessionLeader)
{
    const std::vector<WindowCase> cases = {
        {"sh -c in a session whose leader lives", Launch::ShellInSession, true},
        {"the sender leads its own session", Launch::OwnSession, false},
        {"the session leader has ended", Launch::OrphanInSession, false},
    };
    OwnQueue();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const WindowCase& item : cases) {
        std::filesystem::path file = MakeFile("w.jpg", 5, 4);
        int go[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        Sender sender;
        sender.Start({file.string()}, go[0], -1, item.launch);
        close(go[0]);
        pid_t leader = sender.pid;
        if (item.launch == Launch::OrphanInSession) {
            // The leader has ended and is reaped before the sender starts.
            int status = 0;
            ASSERT_EQ(waitpid(leader, &status, 0), leader) << item.name;
            sender.pid = -1;
        }
        // Only the orphan waits for the line; the others may have ended and
        // closed the pipe already.
        if (item.launch == Launch::OrphanInSession) {
            ASSERT_EQ(write(go[1], "go\n", 3), 3);
        }
        close(go[1]);
        std::vector<Element> elements = ReadTransfers(1);
        if (sender.pid < 0) {
            // The adopted sender, left for Wait to reap.
            siginfo_t ended{};
            ASSERT_EQ(waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT), 0) << item.name;
            sender.pid = ended.si_pid;
        }
        Finished run = sender.Wait();
        EXPECT_EQ(run.exitCode, 0) << item.name << run.err;
        ASSERT_EQ(elements.size(), 4u) << item.name;
        EXPECT_EQ(elements[0].code, ReqSenderWindow) << item.name;
        auto expected = static_cast<std::uint32_t>(item.leaderWatched ? leader : getpid());
        EXPECT_EQ(elements[0].data, WindowBlock(expected)) << item.name;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(SendTest, UnreadableFilesAreSkippedAndTheOthersGo)
{
    OwnQueue();
    std::filesystem::path first = MakeFile("one.jpg", 1500, 5);
    std::filesystem::path missing = top / "missing.jpg";
    std::filesystem::path directory = top / "folder.jpg";
    std::filesystem::create_directory(directory);
    std::filesystem::path last = MakeFile("two.jpg", 10, 6);
    Sender sender;
    sender.Start({"-q", first.string(), missing.string(), directory.string(), last.string()});
    std::vector<Element> elements = ReadTransfers(2);
    Finished run = sender.Wait();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(CountLines(run.err), 2) << run.err;
    EXPECT_NE(run.err.find("cannot read " + missing.string()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("cannot read " + directory.string()), std::string::npos) << run.err;

    size_t at = 1;
    ExpectFile(elements, at, first.string(), Contents(first), 1024, ReqEnd7);
    ExpectFile(elements, at, last.string(), Contents(last), 1024, ReqEnd7);
    EXPECT_EQ(at, elements.size());
}

TEST_F(SendTest, StandardInputIsSentUnderItsName)
{
    OwnQueue();
    std::vector<std::uint8_t> data(2500);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    Sender sender;
    sender.Start({"-n", "pictures/piped.jpg", "-"}, input[0]);
    close(input[0]);
    ASSERT_EQ(write(input[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(input[1]);
    std::vector<Element> elements = ReadTransfers(1);
    Finished run = sender.Wait();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    size_t at = 1;
    ExpectFile(elements, at, "pictures/piped.jpg", data, 1024, ReqEnd7);
    ASSERT_EQ(elements.size(), 6u);
    EXPECT_EQ(elements[2].data.size(), 1024u);
    EXPECT_EQ(elements[3].data.size(), 1024u);
    EXPECT_EQ(elements[4].data.size(), 452u);
}

TEST_F(SendTest, ReadFailurePartWayEndsThatFileWithCode6)
{
    OwnQueue();
    // A stream socket whose peer went away with unread data fails the
    // reader with ECONNRESET once it has read what was sent before.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::vector<std::uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 13);
    ASSERT_EQ(write(ends[0], "x", 1), 1);
    ASSERT_EQ(write(ends[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(ends[1]);

    std::filesystem::path first = MakeFile("before.jpg", 1100, 7);
    std::filesystem::path last = MakeFile("after.jpg", 900, 8);
    Sender sender;
    sender.Start({first.string(), "-n", "broken.jpg", "-", last.string()}, ends[0]);
    close(ends[0]);
    std::vector<Element> elements = ReadTransfers(3);
    Finished run = sender.Wait();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(CountLines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find("broken.jpg"), std::string::npos) << run.err;

    size_t at = 1;
    ExpectFile(elements, at, first.string(), Contents(first), 1024, ReqEnd7);
    ExpectFile(elements, at, "broken.jpg", data, 1024, ReqEnd6);
    ExpectFile(elements, at, last.string(), Contents(last), 1024, ReqEnd7);
    EXPECT_EQ(at, elements.size());
}

TEST_F(SendTest, InterruptEndsTheFileWithCode6)
{
    OwnQueue();
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    Sender sender;
    sender.Start({"--block", "500", "-n", "slow.jpg", "-"}, input[0]);
    close(input[0]);
    std::vector<std::uint8_t> data(1000, 0x5A);
    ASSERT_EQ(write(input[1], data.data(), data.size()), 1000);
    // Once both blocks are in, the sender waits for more input.
    std::vector<Element> elements;
    for (int i = 0; i < 4; ++i)
        elements.push_back(ReadOne());
    kill(sender.pid, SIGINT);
    elements.push_back(ReadOne());
    Finished run = sender.Wait();
    close(input[1]);
    EXPECT_EQ(run.exitCode, 130) << run.err;
    size_t at = 1;
    ExpectFile(elements, at, "slow.jpg", data, 500, ReqEnd6);
    EXPECT_EQ(at, elements.size());
}

// A sender whose file the viewer drops (its data stalled past the stall
// limit, here lowered) hears why: one line with the viewer's reason, not
// that the viewer went away, and exit status 6.
TEST_F(SendTest, FileTheViewerDroppedIsToldWithTheReason)
{
    OwnQueue();
    std::chrono::milliseconds limit = SetQueueStallLimit(std::chrono::milliseconds(200));
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    Sender sender;
    sender.Start({"-q", "--block", "100", "-n", "stalled.jpg", "-"}, input[0]);
    close(input[0]);
    std::vector<std::uint8_t> data(100, 0x21);
    ASSERT_EQ(write(input[1], data.data(), data.size()), 100);
    EXPECT_EQ(ReadOne().code, ReqSenderWindow);
    EXPECT_EQ(ReadOne().code, ReqFileStart);
    EXPECT_EQ(ReadOne().code, ReqData);
    // Nothing more comes: the owner ends the file with code 6 in its place.
    EXPECT_EQ(ReadOne().code, ReqEnd6);
    Finished run = sender.Wait();
    close(input[1]);
    SetQueueStallLimit(limit);
    EXPECT_EQ(run.exitCode, 6) << run.err;
    EXPECT_EQ(run.err, "orvik-send: stalled.jpg: the viewer dropped the file: no data for 200 ms\n");
}

struct TerminalCase {
    int columns;
    const char* locale;
};

// In terminals of 80 and 50 columns, in a UTF-8 and in the C locale: one
// line per file, redrawn in place, never wider than the terminal, the name
// shown without its control characters and never cut inside a character.
TEST_F(SendTest, ProgressLineFitsTheTerminal)
{
    OwnQueue();
    std::filesystem::create_directories(top / "a rather long folder name" / "holiday 2026");
    std::filesystem::path named =
        top / "a rather long folder name" / "holiday 2026" /
        "Fj\xC3\xA4llbacka \x1B[31msolnedg\xC3\xA5ng \xC3\xB6ver havet \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.jpg";
    std::filesystem::copy_file(MakeFile("source.jpg", 30000, 9), named);
    std::filesystem::path small = MakeFile("small.jpg", 3000, 10);
    for (const TerminalCase& item : {TerminalCase{80, "C.UTF-8"}, TerminalCase{50, "C.UTF-8"},
                                     TerminalCase{80, "C"}, TerminalCase{50, "C"}}) {
        std::string context = std::to_string(item.columns) + " columns, " + item.locale;
        setenv("LC_ALL", item.locale, 1);
        Terminal terminal;
        terminal.Open(item.columns);
        Sender sender;
        sender.Start({"--rate", "128K", "--block", "1000", named.string(), small.string()}, -1,
                     terminal.side);
        terminal.Release();
        ReadTransfers(2);
        Finished run = sender.Wait();
        std::string shown = terminal.Finish();
        unsetenv("LC_ALL");
        EXPECT_EQ(run.exitCode, 0) << context;
        ExpectFitsTerminal(shown, item.columns, context);
        EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 2) << context << shown;
        EXPECT_NE(shown.find("mall.jpg 2.93KiB"), std::string::npos) << context << shown;
        EXPECT_NE(shown.find("100%\033[K\r\n"), std::string::npos) << context << shown;
        EXPECT_EQ(shown.find('\x1B' + std::string("[31m")), std::string::npos) << context;
        if (item.columns == 80) {
            EXPECT_NE(shown.find("[===="), std::string::npos) << context << shown;
        }
    }
}

// The progress line stays alive while the sender waits. In a stall of its
// input the elapsed time keeps running and the rate falls to 0; a file
// whose turn has not come (another sender has the viewer) says so.
TEST_F(SendTest, ProgressLineLivesThroughAStallAndTheWaitForATurn)
{
    OwnQueue();
    std::filesystem::path other = MakeFile("other.jpg", 2000, 13);
    for (int columns : {80, 50}) {
        std::string context = std::to_string(columns) + " columns";
        SCOPED_TRACE(context);
        // A stall of three seconds after 20000 bytes.
        int input[2];
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
        Terminal terminal;
        terminal.Open(columns);
        Sender stalled;
        stalled.Start({"-n", "slow.jpg", "-"}, input[0], terminal.side);
        close(input[0]);
        terminal.Release();
        std::vector<std::uint8_t> data(30000, 0x42);
        ASSERT_EQ(write(input[1], data.data(), 20000), 20000);
        std::size_t got = 0;
        while (got < 19 * 1024) {
            Element element = ReadOne();
            if (element.code == ReqData)
                got += element.data.size();
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ASSERT_EQ(write(input[1], data.data() + 20000, 10000), 10000);
        close(input[1]);
        ReadTransfers(1);
        EXPECT_EQ(stalled.Wait().exitCode, 0);
        std::string shown = terminal.Finish();
        ExpectFitsTerminal(shown, columns, context);
        std::vector<std::string> stall;
        for (const std::string& drawing : Drawings(shown))
            if (drawing.find(" 19.0KiB ") != std::string::npos)
                stall.push_back(drawing);
        ASSERT_FALSE(stall.empty()) << shown;
        for (const char* clock : {" 0:01 ", " 0:02 "})
            EXPECT_TRUE(std::any_of(stall.begin(), stall.end(), [&](const std::string& d) {
                return d.find(clock) != std::string::npos;
            })) << clock << " never shown in the stall:\n" << shown;
        EXPECT_NE(stall.back().find(" 0B/s"), std::string::npos) << stall.back();

        // Another sender's file is open: this one's bytes wait unread.
        RawSender holder(QueueName().c_str());
        const Bytes holderPath = PathBlock("holder.jpg");
        ASSERT_TRUE(holder.Send(WireGreeting() + WireElement(ReqFileStart, 0, &holderPath)));
        EXPECT_EQ(ReadOne().code, ReqFileStart);
        Terminal waiting;
        waiting.Open(columns);
        Sender later;
        later.Start({other.string()}, -1, waiting.side);
        waiting.Release();
        EXPECT_TRUE(waiting.WaitFor("waiting for its turn")) << waiting.Shown();
        ASSERT_TRUE(holder.Send(WireHeader(ReqEnd7, 0, 0, 0)));
        EXPECT_EQ(ReadOne().code, ReqEnd7);
        ReadTransfers(1);
        EXPECT_EQ(later.Wait().exitCode, 0);
        shown = waiting.Finish();
        ExpectFitsTerminal(shown, columns, context);
        EXPECT_EQ(Drawings(shown).back().find("waiting"), std::string::npos) << shown;
    }
}

// Not on a terminal, or with --quiet: no progress output at all.
TEST_F(SendTest, NoProgressLineOffATerminalOrWhenQuiet)
{
    OwnQueue();
    std::filesystem::path file = MakeFile("quiet.jpg", 4000, 9);
    for (bool quiet : {false, true}) {
        Terminal terminal;
        terminal.Open(80);
        Sender sender;
        std::vector<std::string> args = {"--block", "1000", file.string()};
        if (quiet)
            args.insert(args.begin(), "--quiet");
        sender.Start(args, -1, quiet ? terminal.side : -1);
        terminal.Release();
        ReadTransfers(1);
        Finished run = sender.Wait();
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(terminal.Finish(), "") << "quiet " << quiet;
        EXPECT_EQ(run.err, "") << "quiet " << quiet;
    }
}

// A message after a progress line starts a line of its own: a file that
// cannot be read between two others, and the viewer going away part-way.
TEST_F(SendTest, MessageAfterProgressLineStartsItsOwnLine)
{
    OwnQueue();
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::path first = MakeFile("first.jpg", 2000, 11);
    std::filesystem::path big = MakeFile("big.jpg", 4 * 1024 * 1024, 12);
    for (int columns : {80, 50}) {
        Terminal terminal;
        terminal.Open(columns);
        Sender sender;
        sender.Start({first.string(), (top / "missing.jpg").string(), big.string()}, -1,
                     terminal.side);
        terminal.Release();
        ReadTransfers(1);
        // The big file: its announcement and a first block, then the viewer
        // goes away while the sender still has most of the file to send.
        EXPECT_EQ(ReadOne().code, ReqFileStart);
        EXPECT_EQ(ReadOne().code, ReqData);
        DosCloseQueue(queue);
        queue = 0;
        Finished run = sender.Wait();
        std::string shown = terminal.Finish();
        EXPECT_EQ(run.exitCode, 4) << shown;
        ExpectFitsTerminal(shown, columns, std::to_string(columns) + " columns");
        // Each message on a line of its own (checked above for all).
        EXPECT_NE(shown.find("orvik-send: cannot read " + (top / "missing.jpg").string()),
                  std::string::npos) << shown;
        EXPECT_NE(shown.find("orvik-send: the viewer went away before " + big.string() +
                             " was read\r\n"),
                  std::string::npos) << shown;
        OwnQueue();
    }
}

TEST_F(SendTest, ViewerGoingAwayEndsTheSendWithCode4)
{
    OwnQueue();
    std::signal(SIGPIPE, SIG_IGN);
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    Sender sender;
    sender.Start({"--block", "100", "-n", "gone.jpg", "-"}, input[0]);
    close(input[0]);
    std::vector<std::uint8_t> chunk(100, 0x33);
    ASSERT_EQ(write(input[1], chunk.data(), chunk.size()), 100);
    for (ULONG code : {ReqSenderWindow, ReqFileStart, ReqData})
        EXPECT_EQ(ReadOne().code, code);
    DosCloseQueue(queue);
    queue = 0;
    // Feed the sender until it notices and ends (its input then breaks).
    for (int i = 0; i < 1000; ++i)
        if (write(input[1], chunk.data(), chunk.size()) < 0)
            break;
    close(input[1]);
    Finished run = sender.Wait();
    EXPECT_EQ(run.exitCode, 4) << run.err;
    EXPECT_EQ(CountLines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find("the viewer went away"), std::string::npos) << run.err;
}
