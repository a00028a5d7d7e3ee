// The decoder's byte source over a real transfer queue: refill sizes, the
// premature-end warning and supplied end marker, skipping, and the end of a
// run when the queue is closed.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <jerror.h>
#include <jpeglib.h>

#include "tests/support/jpeg_fixtures.h"
#include "tests/support/transfer_feeder.h"
#include "transfer/queue_byte_source.h"
#include "transfer/transfer_stream.h"
#include "viewer/viewer_state.h"

namespace {

Bytes Counting(std::size_t size)
{
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>((i * 7 + i / 256) & 0xFF);
    }
    return data;
}

// A decoder with only an error record and the byte source: the tests call
// FillInput and SkipInput themselves, as libjpeg would.
struct SourceDecoder {
    jpeg_decompress_struct decoder{};
    jpeg_error_mgr errors{};
    int messagesPassedOn = 0;
    std::jmp_buf exitJump{};
    char exitText[JMSG_LENGTH_MAX]{};
};

SourceDecoder* current = nullptr;

void CountMessage(j_common_ptr) { ++current->messagesPassedOn; }

void JumpOut(j_common_ptr info)
{
    (*info->err->format_message)(info, current->exitText);
    std::longjmp(current->exitJump, 1);
}

void OpenSource(SourceDecoder& d)
{
    current = &d;
    d.decoder.err = jpeg_std_error(&d.errors);
    d.errors.output_message = CountMessage;
    d.errors.error_exit = JumpOut;
    jpeg_create_decompress(&d.decoder);
    UseQueueByteSource(&d.decoder);
}

// Plain frames around the jumps: true when the call left through the error
// exit.
bool FillLeavesThroughExit(SourceDecoder* d)
{
    if (setjmp(d->exitJump) != 0) {
        return true;
    }
    FillInput(&d->decoder);
    return false;
}

bool ReadHeaderLeavesThroughExit(SourceDecoder* d)
{
    if (setjmp(d->exitJump) != 0) {
        return true;
    }
    jpeg_read_header(&d->decoder, TRUE);
    return false;
}

class ByteSource : public ::testing::Test {
protected:
    void SetUp() override { viewerState.blockCounter = 0; }
    void TearDown() override { jpeg_destroy_decompress(&source.decoder); }

    void Announce(std::vector<FeedElement> elements)
    {
        feeder.Send(std::move(elements));
        ASSERT_TRUE(WaitForFile(viewerState.queueHandle, ReqFileStart));
        OpenSource(source);
    }

    std::size_t Available() const { return source.decoder.src->bytes_in_buffer; }
    const JOCTET* Next() const { return source.decoder.src->next_input_byte; }
    long Warnings() const { return source.errors.num_warnings; }

    TransferFeeder feeder;
    SourceDecoder source;
};

TEST_F(ByteSource, CompleteFileDecodesWithoutWarning)
{
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 200, 130);
    ASSERT_GT(jpeg.size(), 2u * QueueRefillSize);
    Announce(TransferElements("C:\\IN\\A.JPG", jpeg, 1000));
    jpeg_read_header(&source.decoder, TRUE);
    jpeg_start_decompress(&source.decoder);
    std::vector<JSAMPLE> row(source.decoder.output_width * source.decoder.output_components);
    JSAMPROW rows[1] = {row.data()};
    while (source.decoder.output_scanline < source.decoder.output_height) {
        jpeg_read_scanlines(&source.decoder, rows, 1);
    }
    jpeg_finish_decompress(&source.decoder);
    EXPECT_EQ(Warnings(), 0);
    EXPECT_EQ(source.messagesPassedOn, 0);
}

TEST_F(ByteSource, CutTransferRefillsThenWarnsAndSuppliesEndMarker)
{
    Bytes data = Counting(10000);
    Announce(TransferElements("cut.jpg", data, 1000));
    std::size_t offset = 0;
    for (std::size_t expected : {4096u, 4096u, 1808u}) {
        EXPECT_TRUE(FillInput(&source.decoder));
        ASSERT_EQ(Available(), expected);
        EXPECT_EQ(std::memcmp(Next(), &data[offset], expected), 0);
        EXPECT_EQ(Warnings(), 0);
        offset += expected;
        source.decoder.src->next_input_byte += Available();
        source.decoder.src->bytes_in_buffer = 0;
    }
    // The data has ended: warn, then supply an end-of-image marker.
    EXPECT_TRUE(FillInput(&source.decoder));
    ASSERT_EQ(Available(), 2u);
    EXPECT_EQ(Next()[0], 0xFF);
    EXPECT_EQ(Next()[1], JPEG_EOI);
    EXPECT_EQ(Warnings(), 1);
    EXPECT_EQ(source.errors.msg_code, JWRN_JPEG_EOF);
    EXPECT_EQ(source.messagesPassedOn, 1);

    // Every further refill warns and supplies the marker again; only the
    // first warning of the run is passed on.
    std::int16_t counter = viewerState.blockCounter;
    for (long warnings = 2; warnings <= 4; ++warnings) {
        EXPECT_TRUE(FillInput(&source.decoder));
        ASSERT_EQ(Available(), 2u);
        EXPECT_EQ(Next()[0], 0xFF);
        EXPECT_EQ(Next()[1], JPEG_EOI);
        EXPECT_EQ(Warnings(), warnings);
    }
    EXPECT_EQ(source.messagesPassedOn, 1);
    EXPECT_EQ(viewerState.blockCounter, counter) << "no queue read after the end";
}

TEST_F(ByteSource, TransferEndingAtOnceFailsAtTheStartMarker)
{
    Announce(TransferElements("empty.jpg", {}, 0));
    EXPECT_TRUE(ReadHeaderLeavesThroughExit(&source));
    EXPECT_EQ(Warnings(), 1);
    EXPECT_EQ(source.errors.msg_code, JERR_NO_SOI);
    EXPECT_STREQ(source.exitText, "Not a JPEG file: starts with 0xff 0xd9");
}

TEST_F(ByteSource, FirstRefillReturnsAfterTheFifthElement)
{
    Bytes data = Counting(8000);
    Announce(TransferElements("blocks.jpg", data, 1000));
    std::int16_t before = viewerState.blockCounter;
    FillInput(&source.decoder);
    EXPECT_EQ(Available(), 4096u);
    EXPECT_EQ(viewerState.blockCounter - before, 5);
}

TEST_F(ByteSource, SkipOfZeroOrLessChangesNothing)
{
    Bytes data = Counting(6000);
    Announce(TransferElements("skip.jpg", data, 0));
    FillInput(&source.decoder);
    const JOCTET* next = Next();
    std::int16_t counter = viewerState.blockCounter;
    for (long count : {0L, -1L, -5000L}) {
        SkipInput(&source.decoder, count);
        EXPECT_EQ(Next(), next);
        EXPECT_EQ(Available(), 4096u);
    }
    EXPECT_EQ(viewerState.blockCounter, counter);
}

TEST_F(ByteSource, SkipCrossesTwoRefills)
{
    Bytes data = Counting(20000);
    Announce(TransferElements("skip.jpg", data, 1000));
    FillInput(&source.decoder);
    source.decoder.src->next_input_byte += 3996;
    source.decoder.src->bytes_in_buffer -= 3996;
    ASSERT_EQ(Available(), 100u);
    SkipInput(&source.decoder, 5000);
    EXPECT_EQ(Available(), 3292u);
    EXPECT_EQ(*Next(), data[3996 + 5000]);
    EXPECT_EQ(Warnings(), 0);
    // Two refills in the skip: the next one starts at the fourth block of
    // 4096 bytes.
    source.decoder.src->bytes_in_buffer = 0;
    FillInput(&source.decoder);
    EXPECT_EQ(*Next(), data[3 * 4096]);
}

TEST_F(ByteSource, SkipPastTheEndConsumesSuppliedMarkers)
{
    Bytes data = Counting(100);
    Announce(TransferElements("short.jpg", data, 0));
    FillInput(&source.decoder);
    SkipInput(&source.decoder, 100 + 2 + 1);
    // 100 data bytes, one supplied marker, one byte of a second one.
    EXPECT_EQ(Warnings(), 2);
    EXPECT_EQ(Available(), 1u);
    EXPECT_EQ(*Next(), JPEG_EOI);
}

TEST_F(ByteSource, ClosedQueueEndsTheRunThroughTheErrorExit)
{
    Bytes data = Counting(5000);
    // No end element: the data would go on, but the queue closes.
    Announce(TransferElements("open.jpg", data, 1000, false));
    FillInput(&source.decoder);
    EXPECT_EQ(Available(), 4096u);
    feeder.Drain();
    feeder.CloseQueue();
    // The rest that had arrived may still come; the refill after it fails.
    bool exited = false;
    for (int i = 0; i < 3 && !exited; ++i) {
        exited = FillLeavesThroughExit(&source);
    }
    EXPECT_TRUE(exited);
    EXPECT_STREQ(source.exitText, "Transfer queue closed before the end of the picture");
    EXPECT_EQ(Warnings(), 0);
}

}  // namespace
