// The transfer stream over the real socket queue: a sender thread writes the
// elements (hand-encoded wire bytes, so odd elements can be made too) and
// the test reads them as the decode worker does, checking what is
// delivered, what is recorded and how blockCounter counts.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "tests/platform/queue_support.h"
#include "transfer/transfer_stream.h"
#include "viewer/viewer_state.h"

namespace {

// Each test opens a fresh queue, has a thread of its own send a list of elements, and then calls
// WaitForFile, which takes elements until a file start arrives. After that NextByte or ReadBlock
// delivers the data up to the end. All results are read from the global viewerState, which the
// fixture resets, so the queue must be created before a sender starts and the wait must come
// before the reading. One large table covers how elements are handled while waiting and while
// reading; the smaller tests cover single rules, and SplitPath is tested alone without a queue.
const std::string QueueName = TransferQueueName();

// The announced length is kept apart from the block so that the two can disagree. An empty
// optional means the element has no block at all, which is not the same as a block of zero bytes.
struct Elem {
    ULONG code;
    ULONG dataLength;
    std::optional<Bytes> block;
};

// Byte i is (seed * 31 + i * 7) mod 256, so seed 1 gives 31, 38, 45 and so on. The small seeds
// used here differ from each other at every index, which makes a swapped or skipped block show up.
// A shorter pattern is a prefix of a longer one with the same seed; the row with a length short of
// its block relies on that.
Bytes Pattern(std::size_t count, int seed)
{
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return out;
}

Elem Window(HWND window)
{
    Bytes block;
    AppendLittle32(block, window);
    return {ReqSenderWindow, 4, block};
}

// The terminating NUL is part of the block and of its length, so "x.jpg" announces 6. Without it
// the path would read as empty, as a row of the table checks.
Elem Path(const std::string& path)
{
    Bytes block(path.begin(), path.end());
    block.push_back(0);
    return {ReqFileStart, static_cast<ULONG>(block.size()), block};
}

Elem Data(std::size_t count, int seed)
{
    return {ReqData, static_cast<ULONG>(count), Pattern(count, seed)};
}

Elem End(ULONG code = ReqEnd7) { return {code, 0, std::nullopt}; }

// The length stays 3 even when there is no block, so the length alone does not tell whether a
// block follows.
Elem Other(ULONG code, bool withBlock)
{
    return {code, 3, withBlock ? std::optional<Bytes>(Bytes{9, 9, 9}) : std::nullopt};
}


// Writes the elements over one connection from a thread of its own.
struct SenderThread {
    std::thread thread;
    // The list is moved into the closure, so the thread owns it and callers may pass a temporary.
    // Sending starts as soon as the object is constructed.
    explicit SenderThread(std::vector<Elem> elements)
        : thread([elements = std::move(elements)] {
              RawSender raw(QueueName.c_str());
              // A failed ASSERT returns from this lambda only; the test's own thread goes on.
              ASSERT_GE(raw.fd, 0);
              Bytes bytes = WireGreeting();
              // The elements are gathered behind the greeting in one buffer, which fixes their
              // order on the connection. A null pointer stands for a missing block, while an empty
              // block still passes a pointer.
              for (const Elem& e : elements)
                  bytes = bytes + WireElement(e.code, e.dataLength, e.block ? &*e.block : nullptr);
              EXPECT_TRUE(raw.Send(bytes));
          })
    {
    }
    // Destroying a std::thread that is still joinable ends the program, so the join also covers a
    // test that returns early from a failed ASSERT. In the loops it ends one case's sending before
    // the next case starts.
    ~SenderThread() { thread.join(); }
};

struct TransferStreamTest : ::testing::Test {
    // As a member it is constructed before SetUp and destroyed after TearDown, so it outlives the
    // queue.
    RuntimeDir runtime;
    void SetUp() override
    {
        // viewerState is global and keeps what the previous test left, such as a lastByte of -1
        // from a finished file, so it is cleared before the queue is created.
        viewerState.queueHandle = 0;
        viewerState.blockData = nullptr;
        viewerState.blockLength = 0;
        viewerState.blockPosition = 0;
        viewerState.lastByte = 0;
        viewerState.blockCounter = 0;
        viewerState.senderWindow = 0;
        CreateTransferQueue();
        ASSERT_NE(viewerState.queueHandle, 0u);
    }
    void TearDown() override
    {
        // A test may stop in the middle of the data, as the counter wrap test does, and then a
        // block is still held here.
        if (viewerState.blockData != nullptr)
            DosFreeMem(viewerState.blockData);
        viewerState.blockData = nullptr;
        // A test that closes the queue itself sets the handle to 0, which keeps this from closing
        // it a second time.
        if (viewerState.queueHandle != 0)
            CloseTransferQueue();
        viewerState.queueHandle = 0;
    }
};

std::int16_t CounterSince(std::int16_t start)
{
    // The cast brings the difference back to 16 bits, so it stays right across a wrap: from 32767
    // to -32768 the subtraction gives -65535, which becomes 1.
    return static_cast<std::int16_t>(viewerState.blockCounter.load() - start);
}

Bytes ReadToEnd()
{
    Bytes out;
    // NextByte returns an int so that -1 stays distinct from the byte 0xFF. The size limit turns a
    // stream that never ends into a failed comparison instead of an endless loop.
    for (int next = NextByte(); next != -1 && out.size() < 1000000; next = NextByte())
        out.push_back(static_cast<std::uint8_t>(next));
    return out;
}

struct StreamCase {
    const char* name;
    std::vector<Elem> elements;
    HWND window;  // senderWindow after the wait (it starts at 0x77)
    const char* baseName;
    const char* extension;
    bool readData;
    Bytes data;                       // bytes delivered until -1
    // Counts the data elements that deliver bytes plus the element that ends the data. Discarded
    // and zero-length elements add nothing, so three data elements and an end give 4.
    int counterDelta;                 // fetches while reading them
    std::vector<std::uint32_t> reads; // ReadBlock counts; empty: NextByte
    // Runs parallel to reads and needs an entry for each of its calls.
    std::vector<std::uint32_t> got;   // what each ReadBlock returns
    int counterAfterFirstRead;        // -1: not checked
    const char* nextBaseName;         // a following file, or null
    Bytes nextData;
};

std::vector<StreamCase> StreamCases()
{
    // Five blocks of 1000 bytes against reads of 4096: the first read takes four whole blocks and
    // 96 bytes of the fifth, so the counter stands at 5. The second gets the remaining 904 and
    // meets the end, which makes 6, and the third returns 0 without counting.
    std::vector<Elem> fiveThousand = {Path("x.jpg")};
    for (int i = 0; i < 5; ++i)
        fiveThousand.push_back(Data(1000, i));
    fiveThousand.push_back(End());
    Bytes fiveThousandData;
    for (int i = 0; i < 5; ++i)
        fiveThousandData = fiveThousandData + Pattern(1000, i);

    // The rows run in order on one queue, so data and end elements left by one row may still be
    // there for the next row's wait, which passes over them. A row must not leave a file start
    // unread, or the next row would find the wrong file. Where a data length and its block
    // disagree, the smaller counts: 100 announced over 10 bytes delivers 10, and 4 announced over
    // 10 delivers 4.
    return {
        {"151 bytes in three elements",
         {Window(0x1234), Path("C:\\IN\\A.JPG"), Data(100, 1), Data(1, 2), Data(50, 3), End()},
         0x1234, "A", ".JPG", true, Pattern(100, 1) + Pattern(1, 2) + Pattern(50, 3), 4,
         {}, {}, -1, nullptr, {}},
        {"ReadBlock 4096, 904, 0 over 1000-byte elements", fiveThousand, 0x77, "x", ".jpg", true,
         fiveThousandData, 6, {4096, 4096, 4096}, {4096, 904, 0}, 5, nullptr, {}},
        {"code 8 during data is discarded",
         {Window(1), Path("a.jpg"), Data(10, 1), Window(2), Data(10, 2), End()}, 1, "a", ".jpg",
         true, Pattern(10, 1) + Pattern(10, 2), 3, {}, {}, -1, nullptr, {}},
        {"two code 8 while waiting: the later wins",
         {Window(1), Window(2), Path("a.jpg"), Data(3, 1), End()}, 2, "a", ".jpg", true,
         Pattern(3, 1), 2, {}, {}, -1, nullptr, {}},
        {"code 1 during data is discarded",
         {Path("a.jpg"), Data(10, 1), Path("b.jpg"), Data(10, 2), End()}, 0x77, "a", ".jpg", true,
         Pattern(10, 1) + Pattern(10, 2), 3, {}, {}, -1, nullptr, {}},
        {"codes 2, 4, 5, 9 are discarded in both states",
         {Other(2, false), Other(4, true), Path("a.jpg"), Other(5, true), Data(5, 1),
          Other(9, false), Other(2, true), Data(5, 2), Other(4, false), End()},
         0x77, "a", ".jpg", true, Pattern(5, 1) + Pattern(5, 2), 3, {}, {}, -1, nullptr, {}},
        {"a data element without a block ends the data",
         {Path("a.jpg"), Data(10, 1), {ReqData, 10, std::nullopt}, Data(10, 2), End(),
          Path("next.jpg"), Data(4, 3), End()},
         0x77, "a", ".jpg", true, Pattern(10, 1), 2, {}, {}, -1, "next", Pattern(4, 3)},
        {"code 6 ends the data as 7 does",
         {Path("a.jpg"), Data(7, 1), End(ReqEnd6), Data(7, 2), End()}, 0x77, "a", ".jpg", true,
         Pattern(7, 1), 2, {}, {}, -1, nullptr, {}},
        {"a wait after the end reads the next file",
         {Path("a.jpg"), Data(2, 1), End(), Path("b.jpg"), Data(3, 2), End()}, 0x77, "a", ".jpg",
         true, Pattern(2, 1), 2, {}, {}, -1, "b", Pattern(3, 2)},
        {"a file without extension is skipped by the next wait",
         {Path("D:\\NEW.DIR\\README"), Data(10, 1), End(), Path("b.jpg"), Data(3, 2), End()},
         0x77, "README", "", false, {}, 0, {}, {}, -1, "b", Pattern(3, 2)},
        {"path split: drive and directories", {Path("C:\\DOWNLOAD\\SUNSET.JPG"), End()}, 0x77,
         "SUNSET", ".JPG", false, {}, 0, {}, {}, -1, nullptr, {}},
        {"path split: the last dot", {Path("pics/a.tar.jpg"), End()}, 0x77, "a.tar", ".jpg", false,
         {}, 0, {}, {}, -1, nullptr, {}},
        {"path split: a dot in a directory only", {Path("D:\\NEW.DIR\\README"), End()}, 0x77,
         "README", "", false, {}, 0, {}, {}, -1, nullptr, {}},
        {"path split: nothing but an extension", {Path(".jpg"), End()}, 0x77, "", ".jpg", false,
         {}, 0, {}, {}, -1, nullptr, {}},
        {"path split: a long name is cut, a long extension never reads as .jpg",
         {Path(std::string(80, 'b') + ".jpg" + std::string(20, 'x')), End()}, 0x77,
         "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", ".jpgxxxxxxxxxx~",
         false, {}, 0, {}, {}, -1, nullptr, {}},
        // Faults of the sender that the stream must survive.
        {"code 1 without a block reads as an empty path",
         {{ReqFileStart, 20, std::nullopt}, Data(3, 1), End()}, 0x77, "", "", true,
         Pattern(3, 1), 2, {}, {}, -1, nullptr, {}},
        {"code 1 without a NUL in its block reads as an empty path",
         {{ReqFileStart, 5, Bytes{'a', '.', 'j', 'p', 'g'}}, Data(3, 1), End()}, 0x77, "", "",
         true, Pattern(3, 1), 2, {}, {}, -1, nullptr, {}},
        {"a short or missing code 8 block is ignored",
         {Window(5), {ReqSenderWindow, 4, Bytes{1, 2, 3}}, {ReqSenderWindow, 4, std::nullopt},
          Path("a.jpg"), End()},
         5, "a", ".jpg", true, {}, 1, {}, {}, -1, nullptr, {}},
        {"an end element with a block ends the data and delivers nothing of it",
         {Path("a.jpg"), Data(4, 1), {ReqEnd7, 10, Pattern(10, 9)}, Data(4, 2), End()}, 0x77, "a",
         ".jpg", true, Pattern(4, 1), 2, {}, {}, -1, nullptr, {}},
        {"a zero-length data block delivers nothing",
         {Path("a.jpg"), {ReqData, 0, Bytes{}}, {ReqData, 0, Pattern(8, 9)}, Data(5, 1), End()},
         0x77, "a", ".jpg", true, Pattern(5, 1), 2, {}, {}, -1, nullptr, {}},
        {"a data length beyond the block delivers the block only",
         {Path("a.jpg"), {ReqData, 100, Pattern(10, 1)}, Data(5, 2), End()}, 0x77, "a", ".jpg",
         true, Pattern(10, 1) + Pattern(5, 2), 3, {}, {}, -1, nullptr, {}},
        {"a data length short of the block delivers that many bytes",
         {Path("a.jpg"), {ReqData, 4, Pattern(10, 1)}, Data(5, 2), End()}, 0x77, "a", ".jpg",
         true, Pattern(4, 1) + Pattern(5, 2), 3, {}, {}, -1, nullptr, {}},
    };
}

TEST_F(TransferStreamTest, ElementHandlingInBothStates)
{
    for (const StreamCase& c : StreamCases()) {
        SCOPED_TRACE(c.name);
        // Set again for each row, so a row that sends no usable window must still show 0x77 after
        // the wait.
        viewerState.senderWindow = 0x77;
        SenderThread sender(c.elements);
        ASSERT_TRUE(WaitForFile(viewerState.queueHandle, ReqFileStart));
        EXPECT_EQ(viewerState.senderWindow.load(), c.window);
        EXPECT_STREQ(viewerState.fileBaseName, c.baseName);
        EXPECT_STREQ(viewerState.fileExtension, c.extension);

        if (c.readData) {
            // The counter is not reset between rows, so each row measures from its value after the
            // wait.
            std::int16_t start = viewerState.blockCounter;
            Bytes delivered;
            if (c.reads.empty()) {
                delivered = ReadToEnd();
            } else {
                for (std::size_t i = 0; i < c.reads.size(); ++i) {
                    Bytes buffer(c.reads[i]);
                    std::uint32_t got = ReadBlock(buffer.data(), c.reads[i]);
                    EXPECT_EQ(got, c.got[i]) << "ReadBlock call " << i;
                    // Only the bytes reported as read are kept; the rest of the buffer is just its
                    // initial zeros.
                    delivered.insert(delivered.end(), buffer.begin(), buffer.begin() + got);
                    if (i == 0 && c.counterAfterFirstRead >= 0) {
                        EXPECT_EQ(CounterSince(start), c.counterAfterFirstRead);
                    }
                }
            }
            EXPECT_EQ(delivered, c.data);
            EXPECT_EQ(CounterSince(start), c.counterDelta);
            // The end is sticky: nothing more is read and nothing counted.
            std::int16_t atEnd = viewerState.blockCounter;
            EXPECT_EQ(NextByte(), -1);
            EXPECT_EQ(NextByte(), -1);
            std::uint8_t buffer[16];
            EXPECT_EQ(ReadBlock(buffer, sizeof(buffer)), 0u);
            EXPECT_EQ(viewerState.blockCounter, atEnd);
            EXPECT_EQ(viewerState.lastByte, -1);
        }
        if (c.nextBaseName != nullptr) {
            // This wait first passes over whatever the current file left unread, then lifts the
            // sticky end by setting lastByte back to 0.
            ASSERT_TRUE(WaitForFile(viewerState.queueHandle, ReqFileStart));
            EXPECT_EQ(viewerState.lastByte, 0);
            EXPECT_STREQ(viewerState.fileBaseName, c.nextBaseName);
            EXPECT_EQ(ReadToEnd(), c.nextData);
        }
    }
}

// A window named only for a viewer that follows none is taken while no
// window has been named (the value is 0), and never over one that has.
TEST_F(TransferStreamTest, WindowIfNoneIsTakenOnlyWithoutAWindow)
{
    // Builds the same four-byte block as a code 8 element, so only the code differs.
    auto ifNone = [](HWND window) {
        Elem element = Window(window);
        element.code = ReqSenderWindowIfNone;
        return element;
    };
    struct Case {
        const char* name;
        HWND before;
        std::vector<Elem> elements;
        HWND after;
    };
    // In the last row 5 is taken first because the value is 0, and then code 8 replaces it with 3,
    // since code 8 applies whatever the value was.
    const Case cases[] = {
        {"no window yet: taken", 0, {ifNone(5), Path("a.jpg"), End()}, 5},
        {"a window followed: kept", 0x77, {ifNone(5), Path("a.jpg"), End()}, 0x77},
        {"a code 8 before it: that one", 0, {Window(3), ifNone(5), Path("a.jpg"), End()}, 3},
        {"a code 8 after it: that one", 0, {ifNone(5), Window(3), Path("a.jpg"), End()}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        viewerState.senderWindow = c.before;
        SenderThread sender(c.elements);
        ASSERT_TRUE(WaitForFile(viewerState.queueHandle, ReqFileStart));
        EXPECT_EQ(viewerState.senderWindow.load(), c.after);
        // Takes the end element off the queue, so the next case starts with nothing left over.
        ReadToEnd();
    }
}

TEST_F(TransferStreamTest, ReadBlockOfZeroReadsNothing)
{
    SenderThread sender({Path("a.jpg"), Data(3, 1), End()});
    ASSERT_TRUE(WaitForFile(viewerState.queueHandle, ReqFileStart));
    std::uint8_t buffer[4];
    EXPECT_EQ(ReadBlock(buffer, 0), 0u);
    EXPECT_EQ(viewerState.blockCounter, 0);
    // Three bytes are there but four are asked for, so the read goes on to fetch the end element:
    // one count for the data and one for the end.
    EXPECT_EQ(ReadBlock(buffer, 4), 3u);
    EXPECT_EQ(viewerState.blockCounter, 2);
}

TEST_F(TransferStreamTest, BlockCounterWrapsAsA16BitNumber)
{
    SenderThread sender({Path("a.jpg"), Data(1, 1), Data(1, 2), End()});
    ASSERT_TRUE(WaitForFile(viewerState.queueHandle, ReqFileStart));
    // Set after the wait, just below the wrap. Each data element holds a single byte, so every
    // NextByte here needs a fetch and moves the counter by one.
    viewerState.blockCounter = 32767;
    EXPECT_EQ(NextByte(), Pattern(1, 1)[0]);
    EXPECT_EQ(viewerState.blockCounter, -32768);
    EXPECT_EQ(NextByte(), Pattern(1, 2)[0]);
    EXPECT_EQ(viewerState.blockCounter, -32767);
}

TEST_F(TransferStreamTest, ADecoderThatStopsEarlyLeavesTheRestToTheNextWait)
{
    SenderThread sender({Path("a.jpg"), Data(10, 1), Data(10, 2), End(), Window(9),
                         Path("b.jpg"), Data(2, 3), End()});
    ASSERT_TRUE(WaitForFile(viewerState.queueHandle, ReqFileStart));
    std::uint8_t buffer[5];
    // Five bytes of the first block, the whole second block and the end are still unread when the
    // next wait begins. That wait must drop them all, and it records window 9 because the stream
    // is waiting again by then.
    EXPECT_EQ(ReadBlock(buffer, 5), 5u);
    ASSERT_TRUE(WaitForFile(viewerState.queueHandle, ReqFileStart));
    EXPECT_EQ(viewerState.senderWindow.load(), 9u);
    EXPECT_STREQ(viewerState.fileBaseName, "b");
    EXPECT_EQ(ReadToEnd(), Pattern(2, 3));
}

TEST_F(TransferStreamTest, ClosingTheQueueEndsAWaitingWorker)
{
    // Starts as true, so the check below passes only if WaitForFile really returned false.
    bool announced = true;
    std::thread worker([&] { announced = WaitForFile(viewerState.queueHandle, ReqFileStart); });
    // The close may come before or after the worker has begun to wait; the result must be the same
    // either way.
    CloseTransferQueue();
    // The join must come before announced is read, because the worker writes it through a
    // reference.
    worker.join();
    EXPECT_FALSE(announced);
    EXPECT_EQ(viewerState.blockData, nullptr);
    // Reading on after the close finds the end at once.
    EXPECT_EQ(NextByte(), -1);
    viewerState.queueHandle = 0;
}

TEST_F(TransferStreamTest, ASecondViewerCannotCreateTheQueue)
{
    HQUEUE first = viewerState.queueHandle;
    // The first handle is set aside so that a 0 afterwards shows that the second creation failed.
    // It is put back at the end so that TearDown closes the real queue.
    viewerState.queueHandle = 0;
    CreateTransferQueue();
    EXPECT_EQ(viewerState.queueHandle, 0u);
    viewerState.queueHandle = first;
}

TEST(SplitPath, FollowsTheRuntimeLibraryAndFitsTheBuffers)
{
    struct Case {
        std::string path;
        // Both sizes include the terminating NUL, so 64 leaves 63 bytes for the base name and an
        // extension size of 1 leaves room for an empty string only.
        int baseSize;
        int extensionSize;
        std::string baseName;
        std::string extension;
    };
    const std::string longBase(100, 'n');
    // An extension that does not fit ends in '~' in its last place: with size 5, ".jpgx" becomes
    // ".jp~" and not ".jpg", while ".jpg" itself just fits. A base name is cut without a mark. A
    // colon counts as a drive only after a letter, so "1:name" stays whole.
    const Case cases[] = {
        {"C:\\DOWNLOAD\\SUNSET.JPG", 64, 16, "SUNSET", ".JPG"},
        {"pics/a.tar.jpg", 64, 16, "a.tar", ".jpg"},
        {"D:\\NEW.DIR\\README", 64, 16, "README", ""},
        {".jpg", 64, 16, "", ".jpg"},
        {"C:", 64, 16, "", ""},
        {"C:name.jpg", 64, 16, "name", ".jpg"},
        {"1:name.jpg", 64, 16, "1:name", ".jpg"},
        {"dir/sub\\", 64, 16, "", ""},
        {"a.", 64, 16, "a", "."},
        {"mixed\\dirs/x.y\\file.JPEG", 64, 16, "file", ".JPEG"},
        {"", 64, 16, "", ""},
        {longBase + ".jpg", 64, 16, std::string(63, 'n'), ".jpg"},
        {"a.0123456789abcd", 64, 16, "a", ".0123456789abcd"},
        {"a.0123456789abcde", 64, 16, "a", ".0123456789abc~"},
        {"a.jpgjpgjpgjpgjpgjpg", 64, 16, "a", ".jpgjpgjpgjpgj~"},
        {"a.jpgx", 64, 5, "a", ".jp~"},
        {"a.jpg", 64, 5, "a", ".jpg"},
        {"a.jpg", 64, 1, "a", ""},
        {"abc.jpg", 2, 16, "a", ".jpg"},
        // The base name is cut at a UTF-8 character boundary: 62 bytes and
        // a 2-byte é do not fit 63 bytes, 61 bytes and é do.
        {std::string(62, 'n') + "\xC3\xA9.jpg", 64, 16, std::string(62, 'n'), ".jpg"},
        {std::string(61, 'n') + "\xC3\xA9x.jpg", 64, 16, std::string(61, 'n') + "\xC3\xA9",
         ".jpg"},
        {std::string(61, 'n') + "\xE2\x82\xAC.jpg", 64, 16, std::string(61, 'n'), ".jpg"},
        {std::string(60, 'n') + "\xF0\x9F\x98\x80.jpg", 64, 16, std::string(60, 'n'), ".jpg"},
        // Bytes outside UTF-8 count one by one.
        {std::string(62, 'n') + "\xFF\xFF.jpg", 64, 16, std::string(62, 'n') + "\xFF", ".jpg"},
    };
    for (const Case& c : cases) {
        // Eight '#' beyond the stated size act as a guard area. The fill also exposes a missing
        // NUL, since the string comparison would then run on into the '#' characters.
        std::string base(static_cast<std::size_t>(c.baseSize) + 8, '#');
        std::string extension(static_cast<std::size_t>(c.extensionSize) + 8, '#');
        SplitPath(c.path.c_str(), base.data(), c.baseSize, extension.data(), c.extensionSize);
        EXPECT_STREQ(base.c_str(), c.baseName.c_str()) << c.path;
        EXPECT_STREQ(extension.c_str(), c.extension.c_str()) << c.path;
        // Nothing beyond either buffer is written.
        EXPECT_EQ(base.substr(static_cast<std::size_t>(c.baseSize)), std::string(8, '#')) << c.path;
        EXPECT_EQ(extension.substr(static_cast<std::size_t>(c.extensionSize)),
                  std::string(8, '#'))
            << c.path;
    }
}

}  // namespace
