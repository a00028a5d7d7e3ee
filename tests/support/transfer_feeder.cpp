// Test support: the queue of one test and its sender threads.
#include "tests/support/transfer_feeder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "transfer/transfer_stream.h"
#include "viewer/viewer_state.h"

namespace {

// Builds the element lists of a file transfer and writes them into a queue that the constructor
// creates and connects to. Each send runs on its own thread, which first joins the thread of the
// send before it, so the threads form a chain and share one connection. A counter tells whether
// sends are outstanding, and joining the newest thread waits for the whole chain.
std::string QueueName() { return TransferQueueName(); }

void WriteElements(HQUEUE connection, const std::vector<FeedElement>& elements)
{
    for (const FeedElement& element : elements) {
        const void* data = element.hasBlock ? element.block.data() : nullptr;
        DosWriteQueue(connection, element.requestCode, static_cast<ULONG>(element.block.size()), data,
                      0);
    }
}

}  // namespace

std::vector<FeedElement> TransferElements(const std::string& path,
                                          const std::vector<std::uint8_t>& data,
                                          std::size_t chunkSize, bool withEnd)
{
    std::vector<FeedElement> elements;
    FeedElement start{ReqFileStart, std::vector<std::uint8_t>(path.begin(), path.end()), true};
    // The path goes out with its terminating zero, so "a.jpg" makes a block of 6 bytes.
    start.block.push_back(0);
    elements.push_back(std::move(start));
    // A step of 0 would never advance the loop below. With 10 bytes, chunkSize 4 gives blocks of
    // 4, 4 and 2; empty data gives no data element.
    if (chunkSize == 0) {
        chunkSize = data.size() > 0 ? data.size() : 1;
    }
    for (std::size_t at = 0; at < data.size(); at += chunkSize) {
        std::size_t length = std::min(chunkSize, data.size() - at);
        elements.push_back({ReqData, std::vector<std::uint8_t>(data.begin() + static_cast<long>(at),
                                                               data.begin() + static_cast<long>(at + length)),
                            true});
    }
    if (withEnd) {
        elements.push_back(EndElement());
    }
    return elements;
}

FeedElement SenderWindowElement(HWND window)
{
    auto block = SenderWindowBlock(static_cast<std::uint32_t>(window));
    return {ReqSenderWindow, std::vector<std::uint8_t>(block.begin(), block.end()), true};
}

FeedElement EndElement() { return {ReqEnd7, {}, false}; }

TransferFeeder::TransferFeeder()
{
    char pattern[] = "/tmp/orvik-feeder-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    runtimeDir_ = pattern;
    // Must precede CreateTransferQueue, so that the queue lands in the fresh directory.
    setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    CreateTransferQueue();
    if (viewerState.queueHandle == 0) {
        throw std::runtime_error("CreateTransferQueue failed");
    }
    PID owner = 0;
    if (DosOpenQueue(&owner, &connection_, QueueName().c_str()) != NO_ERROR) {
        throw std::runtime_error("DosOpenQueue failed");
    }
}

TransferFeeder::~TransferFeeder()
{
    // The senders use connection_ and this object, so they must finish before either goes away.
    Drain();
    DosCloseQueue(connection_);
    if (!closed_) {
        CloseTransferQueue();
    }
    std::error_code ignored;
    std::filesystem::remove_all(runtimeDir_, ignored);
}

void TransferFeeder::Send(std::vector<FeedElement> elements)
{
    // Each sender waits for the one before it, which keeps the order of
    // sends without blocking the caller.
    std::thread previous = std::move(lastSender_);
    // Counted before the thread starts, so Idle is false as soon as Send returns.
    ++pending_;
    lastSender_ = std::thread([this, previous = std::move(previous), elements = std::move(elements)]() mutable {
        if (previous.joinable()) {
            previous.join();
        }
        WriteElements(connection_, elements);
        --pending_;
    });
}

void TransferFeeder::Drain()
{
    if (lastSender_.joinable()) {
        lastSender_.join();
    }
}

void TransferFeeder::CloseQueue()
{
    // Does not wait for senders; connection_ stays open until the destructor.
    CloseTransferQueue();
    closed_ = true;
}
