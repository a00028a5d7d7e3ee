// Test support: the test's thread as the window thread, with a frame and a
// client window of its own class, and the decode worker on a thread of its
// own. The window procedure counts paints and answers the rest by default.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "platform/pm.h"

class TestWindows {
public:
    TestWindows();
    ~TestWindows();
    TestWindows(const TestWindows&) = delete;
    TestWindows& operator=(const TestWindows&) = delete;

    // Dispatches the window thread's messages until done() holds; done is
    // tested at least every few milliseconds.
    void PumpUntil(const std::function<bool()>& done);

    static std::atomic<int> paints;

private:
    HMQ messageQueue_ = 0;
};

// DecodeWorker on its own thread; the destructor waits for it, pumping the
// window thread's messages meanwhile, after the queue has been closed.
class WorkerThread {
public:
    explicit WorkerThread(TestWindows& windows);
    ~WorkerThread();
    // Waits for the worker to end; the queue must have been closed.
    void Join();

private:
    TestWindows& windows_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};
