// Test support: a transfer queue of the test's own (below a fresh
// XDG_RUNTIME_DIR) and a sender that writes elements into it from a thread
// of its own, as the terminal program would.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/pm.h"

// One element as the sender writes it; a null block is sent without one.
struct FeedElement {
    ULONG requestCode;
    std::vector<std::uint8_t> block;
    bool hasBlock;
};

// The elements of one file transfer: the announcement of path, the data in
// elements of chunkSize bytes (all of it in one when chunkSize is 0), and
// an end element unless withEnd is false.
std::vector<FeedElement> TransferElements(const std::string& path,
                                          const std::vector<std::uint8_t>& data,
                                          std::size_t chunkSize, bool withEnd = true);
// A code-8 element with the given window handle.
FeedElement SenderWindowElement(HWND window);
FeedElement EndElement();

// Creates the queue in a fresh runtime directory (CreateTransferQueue, so
// queueHandle is set) and closes it at the end.
class TransferFeeder {
public:
    TransferFeeder();
    ~TransferFeeder();
    TransferFeeder(const TransferFeeder&) = delete;
    TransferFeeder& operator=(const TransferFeeder&) = delete;

    // Sends the elements in order from a new sender thread over the
    // feeder's one connection; returns at once. Sends go one after another, in the
    // order of the calls.
    void Send(std::vector<FeedElement> elements);
    // True when every send so far is written.
    bool Idle() const { return pending_ == 0; }
    // Waits until every send so far is written.
    void Drain();
    // Closes the queue now (as shutdown does); the destructor then does not.
    void CloseQueue();

private:
    std::string runtimeDir_;
    HQUEUE connection_ = 0;
    std::thread lastSender_;
    std::atomic<int> pending_{0};
    bool closed_ = false;
};
