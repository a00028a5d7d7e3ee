// The decoder's byte source over the transfer stream. Owns nothing but the
// buffer it allocates from the decoder's permanent pool. Runs on the decode
// worker only, inside libjpeg.
//
// FillInput may leave through the error exit (a closed queue): it keeps no
// object with a destructor alive across that call.
#include "transfer/queue_byte_source.h"

#include <jerror.h>

#include "transfer/decoder_messages.h"
#include "transfer/transfer_stream.h"

namespace {

// Called by libjpeg before it reads the first byte. Nothing to do: the
// buffer is empty and the stream stands at the start of the file's data.
void InitSource(j_decompress_ptr) {}

// Called by jpeg_finish_decompress and jpeg_abort. The rest of the
// transfer stays in the queue for the next WaitForFile to discard.
void TermSource(j_decompress_ptr) {}

}  // namespace

void UseQueueByteSource(j_decompress_ptr decoder)
{
    if (decoder->src == nullptr) {
        auto* source = static_cast<QueueByteSource*>((*decoder->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(decoder), JPOOL_PERMANENT, sizeof(QueueByteSource)));
        source->bufferStart = static_cast<JOCTET*>((*decoder->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(decoder), JPOOL_PERMANENT,
            QueuePutBackRoom + QueueRefillSize));
        source->dataArea = source->bufferStart + QueuePutBackRoom;
        decoder->src = &source->manager;
    }
    jpeg_source_mgr* manager = decoder->src;
    manager->init_source = InitSource;
    manager->fill_input_buffer = FillInput;
    manager->skip_input_data = SkipInput;
    manager->resync_to_restart = jpeg_resync_to_restart;
    manager->term_source = TermSource;
    manager->next_input_byte = nullptr;
    manager->bytes_in_buffer = 0;
    reinterpret_cast<QueueByteSource*>(manager)->refillMode = RefillMode::WholeRefill;
}

void SetRefillMode(j_decompress_ptr decoder, RefillMode mode)
{
    reinterpret_cast<QueueByteSource*>(decoder->src)->refillMode = mode;
}

namespace {

// The data a refill stores by its mode; 0 only once the data has ended.
std::uint32_t RefillFromStream(const QueueByteSource* source)
{
    if (source->refillMode == RefillMode::WholeRefill)
        return ReadBlock(source->dataArea, QueueRefillSize);
    std::uint32_t stored = ReadArrivedBlock(source->dataArea, QueueRefillSize);
    if (stored == 0) {
        // Nothing has arrived: wait for the next element, then take it and
        // whatever came with it.
        stored = ReadBlock(source->dataArea, 1);
        if (stored == 1)
            stored += ReadArrivedBlock(source->dataArea + 1, QueueRefillSize - 1);
    }
    return stored;
}

}  // namespace

// Called by libjpeg whenever it needs a byte and none is available. Waits
// in the queue read until 4096 bytes have arrived (by RefillMode: until
// anything has) or the data has ended. Returns TRUE always, with 1 to 4096
// bytes available from the start of the data area; at the end of the data
// those are the two bytes of an end-of-image marker, after a premature-end
// warning. Leaves through the error exit when the queue was closed.
boolean FillInput(j_decompress_ptr decoder)
{
    auto* source = reinterpret_cast<QueueByteSource*>(decoder->src);
    std::uint32_t stored = RefillFromStream(source);
    if (stored == 0) {
        if (TransferQueueClosed()) {
            RaiseRunError(decoder, RunTransferClosed);
        }
        WARNMS(decoder, JWRN_JPEG_EOF);
        source->dataArea[0] = 0xFF;
        source->dataArea[1] = JPEG_EOI;
        stored = 2;
    }
    source->manager.next_input_byte = source->dataArea;
    source->manager.bytes_in_buffer = stored;
    return TRUE;
}

// Called by libjpeg to pass over the body of a marker segment it does not
// interpret. Consumes exactly count bytes, refilling as often as needed;
// a count of 0 or less changes nothing.
void SkipInput(j_decompress_ptr decoder, long count)
{
    if (count <= 0) {
        return;
    }
    jpeg_source_mgr* manager = decoder->src;
    auto remaining = static_cast<unsigned long>(count);
    while (remaining > manager->bytes_in_buffer) {
        remaining -= manager->bytes_in_buffer;
        manager->next_input_byte += manager->bytes_in_buffer;
        manager->bytes_in_buffer = 0;
        FillInput(decoder);
    }
    manager->next_input_byte += remaining;
    manager->bytes_in_buffer -= remaining;
}
