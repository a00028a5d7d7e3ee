// The decoder's byte source over the transfer stream. Owns nothing but the
// buffer it allocates from the decoder's permanent pool. Runs on the decode
// worker only, inside libjpeg (LoadArrivedInput between its calls).
//
// FillInput and LoadArrivedInput may leave through the error exit (a closed
// queue, a unit too long): they keep no object with a destructor alive
// across that call.
#include "transfer/queue_byte_source.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <jerror.h>

#include "transfer/decoder_messages.h"
#include "transfer/transfer_stream.h"

namespace {

// Keeps the first bytes of the file for sourceReport.
void NoteLeadBytes(const JOCTET* data, std::uint32_t stored)
{
    for (std::uint32_t i = 0; i < stored && sourceReport.leadCount < 2; ++i) {
        sourceReport.leadBytes[sourceReport.leadCount++] = data[i];
    }
}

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
        source->capacity = QueueRefillSize;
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
    auto* source = reinterpret_cast<QueueByteSource*>(manager);
    source->refillMode = RefillMode::WholeRefill;
    source->skipLeft = 0;
    sourceReport = QueueSourceReport{};
}

void SetRefillMode(j_decompress_ptr decoder, RefillMode mode)
{
    reinterpret_cast<QueueByteSource*>(decoder->src)->refillMode = mode;
}

namespace {

QueueByteSource* SourceOf(j_decompress_ptr decoder)
{
    return reinterpret_cast<QueueByteSource*>(decoder->src);
}

// Stores at most room bytes of what has arrived at place; with wait, waits
// for the next element when nothing has. 0 when nothing was there (without
// wait) or the data has ended.
std::uint32_t TakeArrived(JOCTET* place, std::uint32_t room, bool wait)
{
    // A stream that has just found nothing is not asked again before the
    // wait.
    std::uint32_t stored = wait && StreamFoundNothing() ? 0 : ReadArrivedBlock(place, room);
    if (stored == 0 && wait && room > 0) {
        stored = ReadBlock(place, 1);
        if (stored == 1)
            stored += ReadArrivedBlock(place + 1, room - 1);
    }
    return stored;
}

// The data a refill stores by its mode; 0 only once the data has ended.
std::uint32_t RefillFromStream(const QueueByteSource* source)
{
    if (source->refillMode == RefillMode::WholeRefill)
        return ReadBlock(source->dataArea, QueueRefillSize);
    return TakeArrived(source->dataArea, QueueRefillSize, true);
}

// Doubles the data area of a suspended decoder whose unconsumed bytes fill
// it, keeping them; the old area stays in the pool until the run ends.
void GrowDataArea(j_decompress_ptr decoder, QueueByteSource* source, std::uint32_t kept)
{
    if (source->capacity >= QueueLoadLimit)
        RaiseRunError(decoder, RunInputTooLong, static_cast<int>(QueueLoadLimit));
    std::uint32_t capacity = source->capacity * 2;
    auto* buffer = static_cast<JOCTET*>((*decoder->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(decoder), JPOOL_PERMANENT, QueuePutBackRoom + capacity));
    std::memcpy(buffer + QueuePutBackRoom, source->dataArea, kept);
    source->bufferStart = buffer;
    source->dataArea = buffer + QueuePutBackRoom;
    source->capacity = capacity;
    source->manager.next_input_byte = source->dataArea;
}

}  // namespace

bool LoadArrivedInput(j_decompress_ptr decoder, bool wait)
{
    QueueByteSource* source = SourceOf(decoder);
    jpeg_source_mgr& manager = source->manager;
    // The decoder reads again from where it backed up to.
    auto kept = static_cast<std::uint32_t>(manager.bytes_in_buffer);
    if (kept > 0 && manager.next_input_byte != source->dataArea)
        std::memmove(source->dataArea, manager.next_input_byte, kept);
    manager.next_input_byte = source->dataArea;

    bool loaded = false;
    while (source->skipLeft > 0) {
        // The rest of a skip, passed over in the free part of the buffer.
        std::uint32_t room = source->capacity - kept;
        std::uint32_t passed = TakeArrived(
            source->dataArea + kept,
            static_cast<std::uint32_t>(std::min<unsigned long>(source->skipLeft, room)),
            wait && !loaded);
        if (passed == 0)
            break;
        source->skipLeft -= passed;
        loaded = true;
    }
    if (source->skipLeft == 0) {
        if (kept == source->capacity)
            GrowDataArea(decoder, source, kept);
        std::uint32_t added = TakeArrived(source->dataArea + kept, source->capacity - kept,
                                          wait && !loaded);
        kept += added;
        loaded = loaded || added > 0;
    }
    manager.bytes_in_buffer = kept;

    if (!loaded && DataEnded()) {
        // Nothing more will come: the refills of a run's end from here on,
        // with the warning and the end marker (or the closed queue's error).
        source->refillMode = RefillMode::WholeRefill;
        auto skip = static_cast<long>(source->skipLeft);
        source->skipLeft = 0;
        SkipInput(decoder, skip);
        return true;
    }
    return loaded;
}

// Called by libjpeg whenever it needs a byte and none is available. Waits
// in the queue read until 4096 bytes have arrived (ArrivedData: until
// anything has) or the data has ended, and returns TRUE with 1 to 4096
// bytes available from the start of the data area; at the end of the data
// those are the two bytes of an end-of-image marker, after a premature-end
// warning. Suspending: returns FALSE at once, and the decoder suspends.
// Leaves through the error exit when the queue was closed.
boolean FillInput(j_decompress_ptr decoder)
{
    QueueByteSource* source = SourceOf(decoder);
    if (source->refillMode == RefillMode::Suspending) {
        return FALSE;
    }
    std::uint32_t stored = RefillFromStream(source);
    if (stored == 0) {
        if (TransferQueueClosed()) {
            RaiseRunError(decoder, RunTransferClosed);
        }
        WARNMS(decoder, JWRN_JPEG_EOF);
        sourceReport.endSupplied = true;
        source->dataArea[0] = 0xFF;
        source->dataArea[1] = JPEG_EOI;
        stored = 2;
    } else {
        NoteLeadBytes(source->dataArea, stored);
    }
    source->manager.next_input_byte = source->dataArea;
    source->manager.bytes_in_buffer = stored;
    return TRUE;
}

// Called by libjpeg to pass over the body of a marker segment it does not
// interpret. Consumes exactly count bytes, refilling as often as needed;
// a count of 0 or less changes nothing. Suspending: consumes what the
// buffer holds and leaves the rest to LoadArrivedInput.
void SkipInput(j_decompress_ptr decoder, long count)
{
    if (count <= 0) {
        return;
    }
    jpeg_source_mgr* manager = decoder->src;
    auto remaining = static_cast<unsigned long>(count);
    if (SourceOf(decoder)->refillMode == RefillMode::Suspending &&
        remaining > manager->bytes_in_buffer) {
        SourceOf(decoder)->skipLeft += remaining - manager->bytes_in_buffer;
        remaining = manager->bytes_in_buffer;
    }
    while (remaining > manager->bytes_in_buffer) {
        remaining -= manager->bytes_in_buffer;
        manager->next_input_byte += manager->bytes_in_buffer;
        manager->bytes_in_buffer = 0;
        FillInput(decoder);
    }
    manager->next_input_byte += remaining;
    manager->bytes_in_buffer -= remaining;
}
