// Taking only the data that has already arrived: the stream's DataWaiting
// and ReadArrivedBlock, which never wait, the byte source's refills in
// RefillMode::ArrivedData, which wait only when nothing has arrived, and
// its loads in RefillMode::Suspending, where the decoder suspends and the
// run adds the input. The elements go over the feeder's one connection;
// Drain makes sure they are in the queue before the test reads.
#include <csetjmp>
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

Bytes Counting(std::size_t size, int seed = 0)
{
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>((i * 7 + i / 256 + static_cast<std::size_t>(seed)) & 0xFF);
    }
    return data;
}

FeedElement DataElement(const Bytes& data) { return {ReqData, data, true}; }

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ArrivedData : public ::testing::Test {
protected:
    void SetUp() override
    {
        viewerState.blockCounter = 0;
        viewerState.senderWindow = 0x55;
    }

    // Announces a file, sends the elements, waits until they are in the
    // queue and returns from WaitForFile.
    void Arrive(const std::vector<FeedElement>& elements)
    {
        std::vector<FeedElement> all{FeedElement{ReqFileStart, {'a', '.', 'j', 'p', 'g', 0}, true}};
        all.insert(all.end(), elements.begin(), elements.end());
        feeder.Send(std::move(all));
        feeder.Drain();
        ASSERT_TRUE(WaitForFile(viewerState.queueHandle, ReqFileStart));
        start = viewerState.blockCounter;
    }

    void More(std::vector<FeedElement> elements)
    {
        feeder.Send(std::move(elements));
        feeder.Drain();
    }

    int Fetches() const { return viewerState.blockCounter - start; }

    TransferFeeder feeder;
    std::int16_t start = 0;
};

TEST_F(ArrivedData, ReadsWhatHasArrivedAndCountsAsNextByteDoes)
{
    // The elements of the stream's own example: 100, 1 and 50 bytes, then
    // the end; NextByte counts 4 fetches for them.
    Bytes a = Counting(100, 1);
    Bytes b = Counting(1, 2);
    Bytes c = Counting(50, 3);
    Arrive({DataElement(a), DataElement(b), DataElement(c), EndElement()});
    Bytes buffer(4096);
    EXPECT_EQ(ReadArrivedBlock(buffer.data(), 4096), 151u);
    buffer.resize(151);
    EXPECT_EQ(buffer, a + b + c);
    EXPECT_EQ(Fetches(), 4);
    EXPECT_EQ(viewerState.lastByte, -1);
    EXPECT_TRUE(DataWaiting()) << "the end is there: nothing to wait for";
    EXPECT_EQ(ReadArrivedBlock(buffer.data(), 10), 0u);
    EXPECT_EQ(NextByte(), -1);
    EXPECT_EQ(Fetches(), 4);
}

TEST_F(ArrivedData, StopsWithoutWaitingAndCountsEachFetchOnce)
{
    Bytes first = Counting(1000, 1);
    Bytes second = Counting(300, 2);
    Arrive({DataElement(first), DataElement(second)});
    Bytes buffer(4096);
    // A short read leaves the rest of the held block for the next.
    EXPECT_EQ(ReadArrivedBlock(buffer.data(), 600), 600u);
    EXPECT_EQ(Fetches(), 1);
    EXPECT_EQ(ReadArrivedBlock(buffer.data() + 600, 4096 - 600), 700u);
    buffer.resize(1300);
    EXPECT_EQ(buffer, first + second);
    EXPECT_EQ(Fetches(), 2);
    // Nothing more has arrived: neither call waits, neither counts.
    EXPECT_FALSE(DataWaiting());
    EXPECT_EQ(ReadArrivedBlock(buffer.data(), 10), 0u);
    EXPECT_EQ(Fetches(), 2);
    EXPECT_EQ(viewerState.lastByte, second.back());

    // What arrives later is read as usual; the fetch that finds it counts
    // once, whichever way it is made.
    Bytes third = Counting(20, 3);
    More({DataElement(third)});
    EXPECT_TRUE(DataWaiting());
    EXPECT_EQ(Fetches(), 3);
    EXPECT_EQ(NextByte(), third[0]);
    EXPECT_EQ(Fetches(), 3);
    More({EndElement()});
    Bytes rest(19);
    EXPECT_EQ(ReadBlock(rest.data(), 19), 19u);
    EXPECT_EQ(rest, Bytes(third.begin() + 1, third.end()));
    EXPECT_EQ(NextByte(), -1);
    EXPECT_EQ(Fetches(), 4);
}

TEST_F(ArrivedData, NothingYetLeavesTheFetchToTheNextRead)
{
    Arrive({});
    EXPECT_FALSE(DataWaiting());
    EXPECT_FALSE(DataWaiting());
    EXPECT_EQ(Fetches(), 0);
    Bytes data = Counting(10);
    feeder.Send({DataElement(data), EndElement()});
    Bytes buffer(10);
    EXPECT_EQ(ReadBlock(buffer.data(), 10), 10u);
    EXPECT_EQ(buffer, data);
    EXPECT_EQ(Fetches(), 1);
}

TEST_F(ArrivedData, ElementsWithoutDataAreDiscardedOnTheWay)
{
    Bytes a = Counting(10, 1);
    Bytes b = Counting(10, 2);
    Arrive({SenderWindowElement(0x99), DataElement(a), FeedElement{9, {1, 2}, true},
            FeedElement{ReqFileStart, {'b', 0}, true}, DataElement(b)});
    Bytes buffer(100);
    EXPECT_EQ(ReadArrivedBlock(buffer.data(), 100), 20u);
    buffer.resize(20);
    EXPECT_EQ(buffer, a + b);
    EXPECT_EQ(Fetches(), 2);
    EXPECT_EQ(viewerState.senderWindow.load(), 0x55u) << "code 8 during data changes nothing";
}

TEST_F(ArrivedData, DataElementWithoutBlockEndsTheData)
{
    Bytes a = Counting(10, 1);
    Arrive({DataElement(a), FeedElement{ReqData, {}, false}, DataElement(Counting(5, 2))});
    Bytes buffer(100);
    EXPECT_EQ(ReadArrivedBlock(buffer.data(), 100), 10u);
    EXPECT_EQ(viewerState.lastByte, -1);
    EXPECT_EQ(Fetches(), 2);
}

// The byte source in ArrivedData mode, driven as libjpeg would drive it.
class ArrivedRefill : public ArrivedData {
protected:
    void SetUp() override
    {
        ArrivedData::SetUp();
        decoder.err = jpeg_std_error(&errors);
        errors.output_message = [](j_common_ptr) {};
        jpeg_create_decompress(&decoder);
        UseQueueByteSource(&decoder);
        SetRefillMode(&decoder, RefillMode::ArrivedData);
    }
    void TearDown() override { jpeg_destroy_decompress(&decoder); }

    std::size_t Available() const { return decoder.src->bytes_in_buffer; }
    Bytes Taken()
    {
        Bytes taken(decoder.src->next_input_byte, decoder.src->next_input_byte + Available());
        decoder.src->next_input_byte += Available();
        decoder.src->bytes_in_buffer = 0;
        return taken;
    }

    jpeg_decompress_struct decoder{};
    jpeg_error_mgr errors{};
};

TEST_F(ArrivedRefill, TakesWhatHasArrivedUpTo4096Bytes)
{
    Bytes a = Counting(1000, 1);
    Bytes b = Counting(5000, 2);
    Arrive({DataElement(a), DataElement(b)});
    FillInput(&decoder);
    Bytes taken = Taken();
    EXPECT_EQ(taken.size(), 4096u);
    FillInput(&decoder);
    taken = taken + Taken();
    EXPECT_EQ(taken, a + b) << "the second refill takes the 1904 bytes left";
    EXPECT_EQ(Fetches(), 2);
    EXPECT_EQ(errors.num_warnings, 0);
}

TEST_F(ArrivedRefill, WaitsOnlyWhenNothingHasArrived)
{
    Bytes a = Counting(700, 1);
    Arrive({DataElement(a)});
    FillInput(&decoder);
    EXPECT_EQ(Taken(), a) << "one element of 700 bytes, without waiting for 4096";
    // Nothing has arrived: the refill waits for the next element (the
    // sender writes it meanwhile), then takes it.
    Bytes b = Counting(300, 2);
    feeder.Send({DataElement(b)});
    FillInput(&decoder);
    EXPECT_EQ(Taken(), b);
    // Elements that arrived together are taken together.
    Bytes c = Counting(200, 3);
    Bytes d = Counting(100, 4);
    More({DataElement(c), DataElement(d), EndElement()});
    FillInput(&decoder);
    EXPECT_EQ(Taken(), c + d);
    EXPECT_EQ(errors.num_warnings, 0);
    // At the end: the premature-end warning and an end-of-image marker,
    // as in the whole-refill mode.
    FillInput(&decoder);
    EXPECT_EQ(Taken(), Bytes({0xFF, JPEG_EOI}));
    EXPECT_EQ(errors.num_warnings, 1);
    EXPECT_EQ(errors.msg_code, JWRN_JPEG_EOF);
    EXPECT_EQ(Fetches(), 5);
}

// The byte source in Suspending mode: the test plays libjpeg's part,
// consuming bytes and backing up as a suspended decoder does.
class SuspendingLoad : public ArrivedRefill {
protected:
    void SetUp() override
    {
        ArrivedRefill::SetUp();
        errors.error_exit = [](j_common_ptr info) {
            (*info->err->format_message)(info, exitText);
            std::longjmp(exitJump, 1);
        };
        SetRefillMode(&decoder, RefillMode::Suspending);
    }

    QueueByteSource* Source() { return reinterpret_cast<QueueByteSource*>(decoder.src); }
    Bytes Held() const
    {
        return Bytes(decoder.src->next_input_byte, decoder.src->next_input_byte + Available());
    }
    void Consume(std::size_t count)
    {
        decoder.src->next_input_byte += count;
        decoder.src->bytes_in_buffer -= count;
    }
    // Plain frame around the jump: true when the load left through the
    // error exit.
    bool LoadLeavesThroughExit()
    {
        if (setjmp(exitJump) != 0)
            return true;
        LoadArrivedInput(&decoder, false);
        return false;
    }

    static inline std::jmp_buf exitJump{};
    static inline char exitText[JMSG_LENGTH_MAX]{};
};

TEST_F(SuspendingLoad, RefillsSuspendAndLoadsKeepWhatIsNotConsumed)
{
    Bytes a = Counting(1000, 1);
    Arrive({DataElement(a)});
    EXPECT_FALSE(FillInput(&decoder)) << "the decoder suspends";
    EXPECT_EQ(Available(), 0u);
    ASSERT_TRUE(LoadArrivedInput(&decoder, false));
    EXPECT_EQ(Held(), a);
    // The decoder read on and backed up to byte 400 when it suspended.
    Consume(400);
    EXPECT_FALSE(LoadArrivedInput(&decoder, false)) << "nothing more has arrived";
    EXPECT_EQ(Held(), Bytes(a.begin() + 400, a.end()));
    Bytes b = Counting(300, 2);
    More({DataElement(b)});
    ASSERT_TRUE(LoadArrivedInput(&decoder, false));
    EXPECT_EQ(Held(), Bytes(a.begin() + 400, a.end()) + b);
    EXPECT_EQ(decoder.src->next_input_byte, Source()->dataArea);
    EXPECT_EQ(Fetches(), 2);
    EXPECT_EQ(errors.num_warnings, 0);
}

TEST_F(SuspendingLoad, WaitsForTheNextElementWhenAskedTo)
{
    Arrive({});
    Bytes a = Counting(50, 1);
    feeder.Send({DataElement(a)});
    ASSERT_TRUE(LoadArrivedInput(&decoder, true));
    EXPECT_EQ(Held(), a);
}

TEST_F(SuspendingLoad, SkipPastTheBufferEndsInTheNextLoads)
{
    Bytes a = Counting(100, 1);
    Arrive({DataElement(a)});
    ASSERT_TRUE(LoadArrivedInput(&decoder, false));
    SkipInput(&decoder, 2000);
    EXPECT_EQ(Available(), 0u);
    EXPECT_EQ(Source()->skipLeft, 1900u);
    Bytes b = Counting(1000, 2);
    More({DataElement(b)});
    ASSERT_TRUE(LoadArrivedInput(&decoder, false));
    EXPECT_EQ(Source()->skipLeft, 900u);
    EXPECT_EQ(Available(), 0u);
    Bytes c = Counting(1500, 3);
    More({DataElement(c)});
    ASSERT_TRUE(LoadArrivedInput(&decoder, false));
    EXPECT_EQ(Source()->skipLeft, 0u);
    EXPECT_EQ(Held(), Bytes(c.begin() + 900, c.end()));
}

TEST_F(SuspendingLoad, AUnitLongerThanTheBufferGrowsItUpToTheLimit)
{
    Bytes a = Counting(QueueRefillSize + 1000, 1);
    Arrive({DataElement(a)});
    ASSERT_TRUE(LoadArrivedInput(&decoder, false));
    EXPECT_EQ(Available(), static_cast<std::size_t>(QueueRefillSize));
    // The decoder suspended without consuming anything: the buffer grows.
    ASSERT_TRUE(LoadArrivedInput(&decoder, false));
    EXPECT_EQ(Held(), a);
    EXPECT_EQ(Source()->capacity, 2u * QueueRefillSize);

    Bytes big = Counting(QueueLoadLimit, 2);
    More({DataElement(big)});
    while (Source()->capacity < QueueLoadLimit || Available() < QueueLoadLimit) {
        ASSERT_TRUE(LoadArrivedInput(&decoder, false));
    }
    EXPECT_TRUE(LoadLeavesThroughExit());
    EXPECT_STREQ(exitText, "Damaged JPEG data: more than 131072 bytes needed at once");
}

TEST_F(SuspendingLoad, AtTheEndTheRefillsOfARunsEndTakeOver)
{
    Bytes a = Counting(10, 1);
    Arrive({DataElement(a), EndElement()});
    ASSERT_TRUE(LoadArrivedInput(&decoder, false));
    Consume(4);
    // Suspended again with 6 bytes held: nothing will come any more.
    ASSERT_TRUE(LoadArrivedInput(&decoder, false));
    EXPECT_EQ(Source()->refillMode, RefillMode::WholeRefill);
    EXPECT_EQ(Held(), Bytes(a.begin() + 4, a.end()));
    Consume(6);
    EXPECT_TRUE(FillInput(&decoder));
    EXPECT_EQ(Held(), Bytes({0xFF, JPEG_EOI}));
    EXPECT_EQ(errors.num_warnings, 1);
    EXPECT_EQ(errors.msg_code, JWRN_JPEG_EOF);
}

// Last of all: a closed queue stays closed for the process (the stream's
// reads fail from then on), so this suite runs after the others.
using ArrivedDataAtClose = ArrivedData;

TEST_F(ArrivedDataAtClose, AClosedQueueEndsTheData)
{
    Bytes a = Counting(10, 1);
    Arrive({DataElement(a)});
    Bytes buffer(100);
    EXPECT_EQ(ReadArrivedBlock(buffer.data(), 100), 10u);
    feeder.CloseQueue();
    EXPECT_TRUE(DataWaiting()) << "nothing to wait for once the queue is closed";
    EXPECT_TRUE(DataEnded());
    EXPECT_TRUE(TransferQueueClosed());
    EXPECT_EQ(ReadArrivedBlock(buffer.data(), 100), 0u);
}

}  // namespace
