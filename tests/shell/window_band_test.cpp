// Repaint bands: rows handed to the bitmap sink ask the viewer window for
// exactly the client rows that show them under the current stretch, a
// picture's first request and a resize for the whole client; requests made
// while the window thread is busy gather into one paint; a paint draws the
// new rows pel for pel and leaves the rest of the screen as it was; and a
// worker that fills and replaces pictures beside the painting window shares
// nothing unguarded with it (run under ThreadSanitizer too).
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include <QImage>

#include "decode/bitmap_sink.h"
#include "decode/decode_worker.h"
#include "tests/shell/viewer_window_support.h"
#include "tests/support/paint_updates.h"
#include "viewer/viewer_state.h"

namespace {

// Which paints' update rectangles are kept: the viewer's client's (on the
// window thread).
bool IsViewerClient(HWND window) { return window == viewerState.clientWindow; }

using PelValue = std::function<int(int row, int column)>;

// A decoder context with what the sink reads, and the rows handed to it.
struct SinkFeed {
    jpeg_decompress_struct decoder{};
    jpeg_error_mgr errors{};
    int nextRow = 0;

    SinkFeed()
    {
        decoder.err = jpeg_std_error(&errors);
        jpeg_create_decompress(&decoder);
        decoder.data_precision = 8;
        decoder.out_color_space = JCS_RGB;
    }
    ~SinkFeed() { jpeg_destroy_decompress(&decoder); }
    SinkFeed(const SinkFeed&) = delete;
    SinkFeed& operator=(const SinkFeed&) = delete;

    // The sink's start of a picture, with the palette of TestColor.
    void Start(int width, int height)
    {
        decoder.output_width = static_cast<JDIMENSION>(width);
        decoder.output_height = static_cast<JDIMENSION>(height);
        std::strcpy(viewerState.fileBaseName, "band");
        BeginPicture(&decoder);
        std::vector<JSAMPLE> red(256), green(256), blue(256);
        for (int i = 0; i < 256; ++i) {
            unsigned c = TestColor(i);
            red[static_cast<size_t>(i)] = static_cast<JSAMPLE>(c >> 16);
            green[static_cast<size_t>(i)] = static_cast<JSAMPLE>(c >> 8);
            blue[static_cast<size_t>(i)] = static_cast<JSAMPLE>(c);
        }
        JSAMPROW map[3] = {red.data(), green.data(), blue.data()};
        SetPictureColors(&decoder, 256, map);
        nextRow = 0;
    }

    // The next count rows as one group; with request the pace says
    // "repaint" at its end.
    void Deliver(int count, const PelValue& value, bool request)
    {
        std::vector<std::vector<JSAMPLE>> data(static_cast<size_t>(count));
        std::vector<JSAMPROW> rows(static_cast<size_t>(count));
        for (int j = 0; j < count; ++j) {
            data[static_cast<size_t>(j)].resize(decoder.output_width);
            for (JDIMENSION c = 0; c < decoder.output_width; ++c)
                data[static_cast<size_t>(j)][c] = static_cast<JSAMPLE>(value(nextRow + j, static_cast<int>(c)));
            rows[static_cast<size_t>(j)] = data[static_cast<size_t>(j)].data();
        }
        viewerState.blockCounter = request ? 99 : 0;
        PutPictureRows(&decoder, count, rows.data());
        nextRow += count;
    }
};

int FirstValue(int row, int column) { return (row * 5 + column * 3) % 200 + 1; }

class RepaintBandTest : public ViewerWindowTest {
protected:
    void SetUp() override
    {
        ViewerWindowTest::SetUp();
        KeepUpdates(IsViewerClient);
    }
    void TearDown() override
    {
        StopKeepingUpdates();
        ViewerWindowTest::TearDown();
    }

    // Runs the window thread until count paints of the client have been
    // told their update rectangle since the last ForgetUpdates.
    void PumpUntilPaints(size_t count)
    {
        ASSERT_TRUE(DispatchUntil([count] { return Updates().size() >= count; }));
    }

    // The viewer with a sink's picture of width x height in a client of
    // clientWidth x clientHeight, its first firstRows rows shown through
    // the picture's first request, which asks for the whole client.
    void ShowFirstRows(int width, int height, int clientWidth, int clientHeight, int firstRows)
    {
        CreateViewer();
        feed.Start(width, height);
        ShowWithClientSize(clientWidth, clientHeight);
        ForgetUpdates();
        feed.Deliver(firstRows, FirstValue, true);
        ASSERT_TRUE(DispatchUntil([clientWidth, clientHeight] {
            for (const RECTL& update : Updates())
                if (update.xLeft == 0 && update.yBottom == 0 && update.xRight == clientWidth &&
                    update.yTop == clientHeight)
                    return true;
            return false;
        }));
        ASSERT_TRUE(DispatchUntilSentinel());
        ForgetUpdates();
    }

    // Asserts that nothing more is painted while the window thread runs on.
    void ExpectNoMorePaintsThan(size_t count)
    {
        for (int round = 0; round < 3; ++round)
            ASSERT_TRUE(DispatchUntilSentinel());
        EXPECT_EQ(Updates().size(), count);
    }

    SinkFeed feed;
};

struct BandCase {
    const char* name;
    int width, height;              // the picture
    int clientWidth, clientHeight;  // the client it is stretched over
    int firstRows, bandRows;
    RECTL asked;  // window coordinates: origin bottom left
};

void PrintTo(const BandCase& c, std::ostream* out) { *out << c.name; }

class RepaintBand : public RepaintBandTest, public ::testing::WithParamInterface<BandCase> {};

}  // namespace

TEST_P(RepaintBand, RequestAsksForTheClientRowsOfTheNewRows)
{
    const BandCase& c = GetParam();
    ShowFirstRows(c.width, c.height, c.clientWidth, c.clientHeight, c.firstRows);
    feed.Deliver(c.bandRows, FirstValue, true);
    PumpUntilPaints(1);
    EXPECT_TRUE(SameRect(Updates()[0], c.asked));
    ExpectNoMorePaintsThan(1);
}

// Each expected rectangle holds every client row whose centre lies over a
// picture row of the band, and no other.
INSTANTIATE_TEST_SUITE_P(
    Stretches, RepaintBand,
    ::testing::Values(
        // Rows 16 to 31 are client rows 16 to 31.
        BandCase{"SameSize", 64, 48, 64, 48, 16, 16, {0, 16, 64, 32}},
        // Halved: client rows 8 to 15.
        BandCase{"Halved", 128, 96, 64, 48, 16, 16, {0, 32, 64, 40}},
        // Doubled: rows 8 to 15 are client rows 16 to 31.
        BandCase{"Doubled", 32, 24, 64, 48, 8, 8, {0, 16, 64, 32}},
        // 90 rows over 48: rows 16 to 31 sit under the centres of client
        // rows 9 to 16 (row 8 shows picture row 15, row 17 row 32).
        BandCase{"Fraction", 100, 90, 64, 48, 16, 16, {0, 31, 64, 39}},
        // The last rows reach the bottom edge: client rows 43 to 47.
        BandCase{"LastRows", 100, 90, 64, 48, 80, 10, {0, 0, 64, 5}},
        // Another aspect: 48 rows over 30, across 200 columns.
        BandCase{"Distorted", 64, 48, 200, 30, 16, 16, {0, 10, 200, 20}}),
    [](const ::testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });

TEST_F(RepaintBandTest, AfterAResizeTheWholeClientThenBandsUnderTheNewStretch)
{
    ShowFirstRows(128, 96, 64, 48, 16);
    feed.Deliver(16, FirstValue, true);
    PumpUntilPaints(1);
    ASSERT_TRUE(SameRect(Updates()[0], RECTL{0, 32, 64, 40}));
    ForgetUpdates();

    ShowWithClientSize(32, 24);
    PumpUntilPaints(1);
    EXPECT_TRUE(SameRect(Updates().back(), RECTL{0, 0, 32, 24}));
    ASSERT_TRUE(DispatchUntilSentinel());
    ForgetUpdates();

    // Rows 32 to 47 of 96 over 24 client rows: client rows 8 to 11.
    feed.Deliver(16, FirstValue, true);
    PumpUntilPaints(1);
    EXPECT_TRUE(SameRect(Updates()[0], RECTL{0, 12, 32, 16}));
    ExpectNoMorePaintsThan(1);
}

TEST_F(RepaintBandTest, RowNoClientRowShowsAsksForNothing)
{
    // 96 rows over 48: client row 8 shows picture row 17, none shows row 16.
    ShowFirstRows(128, 96, 64, 48, 16);
    feed.Deliver(1, FirstValue, true);
    EXPECT_EQ(viewerState.blockCounter.load(), 0);
    ExpectNoMorePaintsThan(0);
    feed.Deliver(1, FirstValue, true);
    PumpUntilPaints(1);
    EXPECT_TRUE(SameRect(Updates()[0], RECTL{0, 39, 64, 40}));
}

TEST_F(RepaintBandTest, GroupsBetweenRequestsMakeOneBand)
{
    ShowFirstRows(64, 48, 64, 48, 8);
    feed.Deliver(8, FirstValue, false);
    feed.Deliver(8, FirstValue, false);
    ExpectNoMorePaintsThan(0);
    feed.Deliver(8, FirstValue, true);
    PumpUntilPaints(1);
    EXPECT_TRUE(SameRect(Updates()[0], RECTL{0, 16, 64, 40}));
}

TEST_F(RepaintBandTest, RequestsFromTheWorkerGatherIntoOnePaint)
{
    ShowFirstRows(64, 48, 64, 48, 16);
    // Two requests while the window thread does not run: one paint for both.
    std::thread worker([this] {
        HAB anchor = WinInitialize(0);
        HMQ queue = WinCreateMsgQueue(anchor, 0);
        feed.Deliver(16, FirstValue, true);
        feed.Deliver(8, FirstValue, true);
        WinDestroyMsgQueue(queue);
        WinTerminate(anchor);
    });
    worker.join();
    PumpUntilPaints(1);
    EXPECT_TRUE(SameRect(Updates()[0], RECTL{0, 8, 64, 32}));
    ExpectNoMorePaintsThan(1);
}

TEST_F(RepaintBandTest, PaintShowsTheNewRowsAndLeavesTheRestAsItWas)
{
    // 64 x 48 over 128 x 96: each picture pel covers 2 x 2 client pels.
    ShowFirstRows(64, 48, 128, 96, 16);
    // Rows 32 to 47 change in the buffer without a request of their own;
    // the band of rows 16 to 31 must not paint them.
    {
        std::lock_guard<std::mutex> hold(viewerState.pictureLock);
        std::size_t stride = viewerState.rowBytes;
        for (int row = 32; row < 48; ++row)
            std::memset(viewerState.pixelArea.load() + stride * static_cast<std::size_t>(47 - row), 250, 64);
    }
    auto second = [](int row, int column) { return (row + column) % 50 + 201; };
    feed.Deliver(16, second, true);
    PumpUntilPaints(1);
    ASSERT_TRUE(SameRect(Updates()[0], RECTL{0, 32, 128, 64}));
    QImage shown = Shown();
    ASSERT_EQ(shown.size(), QSize(128, 96));
    for (int y = 0; y < 96; ++y) {
        for (int x = 0; x < 128; ++x) {
            int row = y / 2, column = x / 2;
            int index = row < 16 ? FirstValue(row, column) : row < 32 ? second(row, column) : 0;
            ASSERT_EQ(shown.pixel(x, y), TestColor(index)) << "pel " << x << "," << y;
        }
    }
}

TEST_F(RepaintBandTest, WorkerReplacingPicturesBesideThePaintsLeavesTheLastOneWhole)
{
    // The worker lays out, fills and replaces pictures, asking for a repaint
    // after every group, while this thread paints them, resizes the client
    // and reads it back; in the end the last picture is on the screen.
    CreateViewer();
    ShowWithClientSize(60, 40);
    constexpr int Pictures = 6;
    auto value = [](int picture) {
        return [picture](int row, int column) { return (row * 3 + column + picture * 37) % 240 + 1; };
    };
    std::atomic<bool> done{false};
    std::thread worker([&] {
        HAB anchor = WinInitialize(0);
        HMQ queue = WinCreateMsgQueue(anchor, 0);
        SinkFeed own;
        for (int picture = 0; picture < Pictures; ++picture) {
            ClearPicture();
            own.Start(picture % 2 == 0 ? 90 : 120, picture % 2 == 0 ? 70 : 45);
            while (own.nextRow < static_cast<int>(own.decoder.output_height))
                own.Deliver(5, value(picture), true);
            WinInvalidateRect(viewerState.clientWindow, nullptr, FALSE);
        }
        WinDestroyMsgQueue(queue);
        WinTerminate(anchor);
        done = true;
    });
    // The worker's placements size the window too, so these sizes are not
    // checked.
    int resizes = 0;
    ASSERT_TRUE(DispatchUntil([&] {
        if (!done && resizes < 20) {
            ++resizes;
            WinSetWindowPos(frame, HWND_TOP, 5, 100, 60 + resizes * 3, 80 + resizes, SWP_SIZE | SWP_MOVE);
            ReadBack();
        }
        return done.load();
    }));
    worker.join();
    ShowWithClientSize(60, 45);
    ForgetUpdates();
    WinInvalidateRect(client, nullptr, FALSE);
    PumpUntilPaints(1);
    ASSERT_TRUE(DispatchUntilSentinel());
    // The last picture, 120 x 45 (rowStride 120), over 60 x 45: every
    // other column.
    QImage shown = Shown();
    ASSERT_EQ(shown.size(), QSize(60, 45));
    auto last = value(Pictures - 1);
    for (int y = 0; y < 45; ++y)
        for (int x = 0; x < 60; ++x)
            ASSERT_EQ(shown.pixel(x, y), TestColor(last(y, 2 * x + 1))) << "pel " << x << "," << y;
}
