// Benchmark support: the screen watch of bench_screen.h over XCB. The rows
// of a look are asked for all at once and their replies collected after,
// so a look costs one round trip to the X server and the copy of the rows.
#include "bench/support/bench_screen.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench/support/bench_process.h"
#include "bench/support/bench_viewer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the reply, so each call costs a round trip. The 0 lets the server create a name it
// does not know yet, and a failed request gives XCB_ATOM_NONE.
xcb_atom_t InternAtom(xcb_connection_t* connection, const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

std::string ReadProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property)
{
    // The length is counted in units of 4 bytes, so at most 16384 bytes of the value come back. A
    // missing property and a failed request both end as an empty string, which the callers take as
    // "not set".
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr);
    std::string value;
    if (reply != nullptr && reply->type != XCB_ATOM_NONE) {
        const char* bytes = static_cast<const char*>(xcb_get_property_value(reply));
        value.assign(bytes, bytes + xcb_get_property_value_length(reply));
    }
    std::free(reply);
    return value;
}

// Folds one value into a running hash, and the result depends on the order of the values. The
// product carries bits upwards only, so the last shift brings high bits back down for the next
// step.
std::uint64_t Mix(std::uint64_t hash, std::uint64_t value)
{
    hash ^= value;
    hash *= 0x100000001B3ull;
    return hash ^ (hash >> 29);
}


// What every watch of this process added to the look intervals.
struct LookGaps {
    // In seconds, like largest. Each watch adds its own mean, so a long watch weighs no more than
    // a short one.
    double meanSum = 0;
    int watches = 0;
    double largest = 0;
};
LookGaps lookGaps;

void AddLookGaps(const WatchRecord& record)
{
    // A single look has no gap, and counting its 0 would pull the mean down.
    if (record.looks.size() < 2)
        return;
    lookGaps.meanSum += record.meanGap();
    lookGaps.watches += 1;
    lookGaps.largest = std::max(lookGaps.largest, record.largestGap());
}

}  // namespace

bool OpenScreenWatch(ScreenWatch& watch, const std::string& display)
{
    int number = 0;
    watch.connection = xcb_connect(display.c_str(), &number);
    // xcb_connect hands back an object even when it fails, so that object has to be released here
    // too. The null left behind turns a later CloseScreenWatch into a no-op.
    if (xcb_connection_has_error(watch.connection)) {
        xcb_disconnect(watch.connection);
        watch.connection = nullptr;
        return false;
    }
    // The root and its size come from the display's first screen. LookAtWindow reads its rows from
    // this root and clips them to this size.
    xcb_screen_t* first = xcb_setup_roots_iterator(xcb_get_setup(watch.connection)).data;
    watch.root = first->root;
    watch.width = first->width_in_pixels;
    watch.height = first->height_in_pixels;
    return true;
}

void CloseScreenWatch(ScreenWatch& watch)
{
    if (watch.connection != nullptr)
        xcb_disconnect(watch.connection);
    watch.connection = nullptr;
}

xcb_window_t FindProgramWindow(ScreenWatch& watch, pid_t pid, const std::string& windowClass)
{
    xcb_connection_t* c = watch.connection;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, watch.root), nullptr);
    if (tree == nullptr)
        return 0;
    xcb_atom_t pidAtom = InternAtom(c, "_NET_WM_PID");
    const xcb_window_t* children = xcb_query_tree_children(tree);
    int count = xcb_query_tree_children_length(tree);
    xcb_window_t best = 0;
    long bestArea = 0;
    for (int i = 0; i < count; ++i) {
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        bool mapped = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!mapped)
            continue;
        std::string owner = ReadProperty(c, children[i], pidAtom);
        bool ours = false;
        // _NET_WM_PID is one 32-bit number that arrives in this machine's byte order, so its bytes
        // are copied as they stand. A window that names another process is passed over without a
        // look at its class; the class decides only for a window that carries no process id.
        if (owner.size() >= 4) {
            std::uint32_t value = 0;
            std::memcpy(&value, owner.data(), 4);
            ours = static_cast<pid_t>(value) == pid;
        } else if (!windowClass.empty()) {
            // WM_CLASS is two strings, instance and class, each ended by a 0.
            std::string classes = ReadProperty(c, children[i], XCB_ATOM_WM_CLASS);
            ours = classes.find(windowClass) != std::string::npos;
        }
        if (!ours)
            continue;
        xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
        long area = geometry != nullptr ? long{geometry->width} * geometry->height : 0;
        std::free(geometry);
        // Of two equal areas the earlier window stays. A window whose geometry could not be read
        // has area 0 and so is not chosen.
        if (area > bestArea) {
            best = children[i];
            bestArea = area;
        }
    }
    std::free(tree);
    return best;
}

std::string WindowTitle(ScreenWatch& watch, xcb_window_t window)
{
    std::string title = ReadProperty(watch.connection, window, InternAtom(watch.connection, "_NET_WM_NAME"));
    if (title.empty())
        title = ReadProperty(watch.connection, window, XCB_ATOM_WM_NAME);
    return title;
}

ScreenLook LookAtWindow(ScreenWatch& watch, xcb_window_t window)
{
    ScreenLook look;
    // Taken before the requests go out, so the picture read can be slightly newer than this time.
    look.at = Clock::now();
    if (window == 0)
        return look;
    xcb_connection_t* c = watch.connection;
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (geometry == nullptr)
        return look;
    int left = geometry->x, top = geometry->y;
    // The rows are read from the root, and the server refuses a request that reaches past its
    // edge, so the part beyond the right or bottom edge is cut off. A window 800 wide at x 600 on
    // a screen 1024 wide is read 424 pels wide. One that starts left of or above the screen counts
    // as not seen.
    int width = std::min<int>(geometry->width, watch.width - left);
    int height = std::min<int>(geometry->height, watch.height - top);
    std::free(geometry);
    if (width <= 0 || height <= 0 || left < 0 || top < 0)
        return look;

    std::vector<int> rows;
    // Both ends are included: a height of 600 gives the offsets 0, 19, 38 and so on up to 599.
    // Below 32 rows some offsets repeat, which costs only a second read of the same row.
    for (int i = 0; i < SampledRows; ++i)
        rows.push_back(top + (height - 1) * i / (SampledRows - 1));
    // The replies are collected in the order of rows, so the index alone tells later which of them
    // belong to the bottom hash.
    int bottomFirst = static_cast<int>(rows.size());
    // A height of 600 gives the offsets 596 to 599. In a window of fewer than four rows the max
    // repeats the top row instead of reading above the window.
    for (int i = BottomRows; i > 0; --i)
        rows.push_back(top + std::max(0, height - i));
    std::vector<xcb_get_image_cookie_t> cookies;
    for (int y : rows)
        cookies.push_back(xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, watch.root, static_cast<std::int16_t>(left),
                                        static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width), 1, ~0u));
    // The size goes in first, so a resized window counts as changed even when its rows hash alike.
    std::uint64_t whole = Mix(0xCBF29CE484222325ull, static_cast<std::uint64_t>(width) << 32 | height);
    std::uint64_t bottom = 0xCBF29CE484222325ull;
    bool dark = true;
    bool complete = true;
    for (std::size_t r = 0; r < cookies.size(); ++r) {
        xcb_get_image_reply_t* image = xcb_get_image_reply(c, cookies[r], nullptr);
        // The loop goes on after a failed row so that the remaining replies are still collected
        // and freed. One missing row makes the whole look unseen.
        if (image == nullptr) {
            complete = false;
            continue;
        }
        const auto* pels = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
        long count = xcb_get_image_data_length(image) / 4;
        bool isBottom = static_cast<int>(r) >= bottomFirst;
        // Two pels go into each step, each without its top byte, which carries no colour. The pels
        // 0xFF0000 and 0x0000FF become 0x00FF0000000000FF, and an odd last pel is paired with 0.
        for (long i = 0; i < count; i += 2) {
            std::uint64_t pair = std::uint64_t{pels[i] & 0xFFFFFFu} << 32 |
                                 (i + 1 < count ? pels[i + 1] & 0xFFFFFFu : 0u);
            whole = Mix(whole, pair);
            if (isBottom) {
                bottom = Mix(bottom, pair);
                dark = dark && pair == 0;
            }
        }
        std::free(image);
    }
    look.seen = complete;
    look.width = width;
    look.height = height;
    look.whole = whole;
    look.bottom = bottom;
    look.bottomDark = dark;
    return look;
}

double WatchRecord::meanGap() const
{
    if (looks.size() < 2)
        return 0;
    // The gaps between neighbours add up to the whole span, so 5 looks over 20 ms have a mean gap
    // of 5 ms.
    return SecondsBetween(looks.front().at, looks.back().at) / static_cast<double>(looks.size() - 1);
}

double WatchRecord::largestGap() const
{
    double largest = 0;
    for (std::size_t i = 1; i < looks.size(); ++i)
        largest = std::max(largest, SecondsBetween(looks[i - 1].at, looks[i].at));
    return largest;
}

long WatchRecord::finalIndex() const
{
    if (looks.empty() || !looks.back().seen)
        return -1;
    long i = static_cast<long>(looks.size()) - 1;
    // Hashes A, B, B, B give index 1. An unseen look ends the run, and a picture that went away
    // and came back counts from its return.
    while (i > 0 && looks[i - 1].seen && looks[i - 1].whole == looks.back().whole)
        --i;
    return i;
}

WatchRecord WatchUntilSettled(ScreenWatch& watch, pid_t pid, const std::string& windowClass,
                              const std::function<bool()>& done, double timeLimit)
{
    WatchRecord record;
    // Room for 65536 looks up front, so that copying a growing record does not stretch the gaps
    // between them.
    record.looks.reserve(1 << 16);
    Clock::time_point start = Clock::now();
    Clock::time_point lastChange = start, lastBusy = start;
    // Clock ticks, not run times: the viewer's timer that watches the
    // sender's process runs four times a second and takes far less than a
    // tick, so it does not keep an idle viewer from settling.
    long lastTicks = ProcessTicks(pid);
    xcb_window_t window = 0;
    bool isDone = false;
    Clock::time_point doneAt = start;
    for (;;) {
        if (window == 0)
            window = FindProgramWindow(watch, pid, windowClass);
        ScreenLook look = LookAtWindow(watch, window);
        // Forgetting the window makes the next round search for it again, which also covers a
        // program that replaces its window.
        if (!look.seen)
            window = 0;
        if (record.looks.empty() || record.looks.back().seen != look.seen ||
            record.looks.back().whole != look.whole) {
            lastChange = look.at;
            if (Tracing()) {
                char text[128];
                std::snprintf(text, sizeof text, "look: %s %dx%d %016llx, last rows %s", look.seen ? "window" : "nothing",
                              look.width, look.height, static_cast<unsigned long long>(look.whole),
                              look.bottomDark ? "black" : "drawn");
                TraceLine(look.at, text);
            }
        }
        record.looks.push_back(look);
        long ticks = ProcessTicks(pid);
        // ProcessTicks turns to -1 once the process is gone. That counts as one last change, after
        // which the idle time runs on.
        if (ticks != lastTicks) {
            lastTicks = ticks;
            lastBusy = look.at;
        }
        // Quiet and idle count from the moment done() became true as well:
        // a program that waited idle for the last bytes has not yet shown
        // what they bring.
        if (!isDone && done()) {
            isDone = true;
            doneAt = look.at;
        }
        // With done() true at 1000 ms, the last change at 1200 and the last tick at 1150, the
        // first look after 1600 settles. Had both come before 1000, the first look after 1400
        // would.
        if (look.seen && isDone && look.at - std::max(lastChange, doneAt) > SettleQuiet &&
            look.at - std::max(lastBusy, doneAt) > SettleIdle) {
            record.settled = true;
            AddLookGaps(record);
            TraceLine(look.at, "look: settled");
            return record;
        }
        // Tested after settling, so a look that meets both conditions still counts as settled. A
        // watch that ends here adds nothing to LookIntervals.
        if (SecondsBetween(start, look.at) > timeLimit)
            return record;
        std::this_thread::sleep_for(LookPause);
    }
}

bool Tracing()
{
    // The environment is read once, at the first call; changing the variable later has no effect.
    static const bool tracing = [] {
        const char* trace = std::getenv("ORVIK_BENCH_TRACE");
        return trace != nullptr && std::strcmp(trace, "1") == 0;
    }();
    return tracing;
}

void TraceLine(Clock::time_point at, const std::string& text)
{
    // Fixed by the first call, whether or not it prints, and that call's moment is 0.0 ms.
    static const Clock::time_point epoch = at;
    if (Tracing())
        std::fprintf(stderr, "  %10.1f ms %s\n", SecondsBetween(epoch, at) * 1e3, text.c_str());
}

std::string LookIntervals()
{
    char text[128];
    // The max keeps the division defined before any watch has been added. Watches with means of 4
    // and 6 ms give 5.00, however many looks each had.
    std::snprintf(text, sizeof text, "screen looked at every %.2f ms on average, the longest gap %.1f ms",
                  lookGaps.meanSum / std::max(1, lookGaps.watches) * 1e3, lookGaps.largest * 1e3);
    return text;
}

WatchedScreen SetUpWatchedScreen(const char* program, const Palette& palette, const std::string& screen,
                               ScreenWatch& watch)
{
    // The folder comes first because the profile written next and the Xvfb log both belong in it.
    std::string dir = MakeRunFolder(program);
    if (dir.empty())
        FailBenchmark(program, "no temporary folder");
    if (!WriteViewerSettings(palette))
        FailBenchmark(program, "cannot write the viewer's profile");
    Xvfb xvfb = StartXvfb(screen, dir + "/xvfb.log");
    // Listed before the display is checked, so a server that started but gave no display is
    // already in benchChildren when FailBenchmark is called.
    if (xvfb.pid > 0)
        benchChildren.push_back(xvfb.pid);
    if (xvfb.display.empty())
        FailBenchmark(program, xvfb.failure);
    // Replaces an inherited DISPLAY, so that programs started from here on open their windows on
    // the screen being watched.
    setenv("DISPLAY", xvfb.display.c_str(), 1);
    if (!OpenScreenWatch(watch, xvfb.display))
        FailBenchmark(program, "cannot open display " + xvfb.display);
    return WatchedScreen{dir, xvfb.pid};
}
