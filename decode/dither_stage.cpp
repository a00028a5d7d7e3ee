// The dither beside the decoder. Owns the dither threads, the run's ring of
// decoded rows and index rows, and the handover between the decoding
// thread and the stages.
//
// The handover. Rows are counted from the run's start, over all its passes:
// produced[0] rows have been handed over by the decoder, produced[k + 1]
// rows finished by stage k; a slot of the ring holds row r % ringRows.
// Under the lock a stage takes the next group when its producer has made
// it, and the decoder reserves room once the last stage has freed it. Each
// side waits only when it must and is woken only while it waits: a waking
// costs about a millisecond on a loaded virtual machine, so a producer
// wakes a waiting consumer once batchRows rows wait for it, at the end of
// an interim pass, or when it is about to wait itself (the decoder before
// it waits for data, for room or for the end of the run; a stage when it
// has nothing left), and the last stage wakes a waiting decoder once half
// the ring is free, or all of it at the run's end. So no rows ever sit in
// the ring while everyone waits. A decoder about to wait for data or for
// the end of the run while every stage waits does not wake them: it does
// the stages' work on what it handed over itself, in stage order (at a
// slow line, where every group would otherwise cost a waking per stage).
//
// Each stage works on its groups outside the lock: the samples of a slot
// are the decoder's until it hands them over and are not written again
// until the last stage has finished the slot; a stage's index rows likewise
// pass to the next stage with the count. Per stage the diffusion state
// (DitherPass, its error area) is its own; the decoder uses them only
// while decoderDithers keeps every stage from taking a group.
#include "decode/dither_stage.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <jerror.h>

#include "decode/bitmap_sink.h"
#include "decode/fresh_memory.h"

namespace {

// The cores from which a colour picture's dither is split over two
// threads. With fewer, one thread: on two cores the decoder and two dither
// threads (beside the window's painting) came out slower than the decoder
// and one (orvik-bench-dither under taskset).
constexpr unsigned SplitDitherThreads = 4;

// The ring's rows start on cache lines: rows of samples and of indexes are
// padded to a multiple of this many bytes, and a row narrower than that
// costs as much as a row this many pels wide.
constexpr std::size_t RowAlignBytes = 64;

// Case number of libjpeg's out-of-memory message for the ring.
constexpr int RingNoMemory = 1300;

struct DitherStage {
    std::mutex lock;
    std::condition_variable stageSignal[DitherMaxStages];
    std::condition_variable decoderSignal;

    // The threads, each given the place of its stage number.
    pthread_t threads[DitherMaxStages];
    int threadStage[DitherMaxStages];
    int threadCount;
    bool stopping;
    bool stageWaits[DitherMaxStages];
    bool decoderWaits;
    bool drainWaits;
    // The decoder does the stages' work on the groups handed over itself,
    // while every stage waits: no stage takes a group meanwhile.
    bool decoderDithers;

    // The run. Set by OpenDitherRun under the lock while every stage is
    // idle; read by the stages and the decoder afterwards.
    bool runOpen;
    int stageCount;
    int firstComponent[DitherMaxStages];
    int componentCount[DitherMaxStages];
    JDIMENSION width;
    int components;
    std::uint64_t ringRows;
    std::uint64_t batchRows;
    std::uint64_t produced[DitherMaxStages + 1];

    DitherMap map;
    DitherPass pass[DitherMaxStages];  // each stage's own

    // One allocation per run (std::malloc), laid out by OpenDitherRun.
    void* area;
    JSAMPROW* sampleRows;      // 2 * ringRows: slot i % ringRows at [i]
    JSAMPROW* indexRows;       // 2 * ringRows, likewise
    std::uint16_t* groupRows;  // per slot: rows of the group that starts there
    std::uint8_t* groupMarks;  // per slot: DitherGroupMark of that group
    std::int16_t* errors[DitherMaxStages];
};

DitherStage stage;

std::uint64_t Available(int k) { return stage.produced[k] - stage.produced[k + 1]; }

std::uint64_t FreeRows() { return stage.ringRows - (stage.produced[0] - stage.produced[stage.stageCount]); }

bool Drained() { return stage.produced[stage.stageCount] == stage.produced[0]; }

// Under the lock: wakes a waiting first stage that has rows to take.
void WakeFirstStage()
{
    if (stage.stageWaits[0] && Available(0) > 0)
        stage.stageSignal[0].notify_one();
}

// Under the lock, for a decoder that is about to wait with stage.decoderWaits
// set: whether a stage should wake it.
bool DecoderReady()
{
    return stage.drainWaits ? Drained() : FreeRows() >= stage.ringRows / 2;
}

// Stage k's work on the group at slot: its components' dither, and for the
// last stage the rows into the picture with the pass's sink calls.
void WorkOnGroup(int k, std::uint64_t slot, int rowCount, unsigned marks)
{
    DitherPass* pass = &stage.pass[k];
    if (marks & DitherStartsPass)
        StartDitherPass(pass, &stage.map, static_cast<int>(stage.width), stage.errors[k]);
    DitherComponentSpan(pass, stage.firstComponent[k], stage.componentCount[k], &stage.sampleRows[slot],
                        rowCount, &stage.indexRows[slot], k == 0 ? DitherStoreIndex : DitherAddIndex);
    if (k == stage.stageCount - 1) {
        if (marks & DitherBeginsPicturePass)
            BeginPicturePass();
        PutPelRows(stage.width, rowCount, &stage.indexRows[slot]);
        if (marks & DitherEndsInterimPass)
            EndPicturePass();
    }
}

// Under the lock, after stage k finished a group with marks: the wakings
// that the group's end calls for.
void AfterGroup(int k, unsigned marks)
{
    if (k + 1 < stage.stageCount) {
        if (stage.stageWaits[k + 1] &&
            (Available(k + 1) >= stage.batchRows || Available(k) == 0 || (marks & DitherEndsInterimPass)))
            stage.stageSignal[k + 1].notify_one();
    } else if (stage.decoderWaits && DecoderReady()) {
        stage.decoderSignal.notify_one();
    }
}

// Thread body of dither thread k, started by StartDitherThreads: takes
// stage k's groups of each run until StopDitherThreads. Returns null.
void* RunDitherThread(void* argument)
{
    int k = *static_cast<const int*>(argument);
    std::unique_lock<std::mutex> hold(stage.lock);
    for (;;) {
        if (stage.runOpen && k < stage.stageCount && !stage.decoderDithers && Available(k) > 0) {
            std::uint64_t slot = stage.produced[k + 1] % stage.ringRows;
            int rowCount = stage.groupRows[slot];
            unsigned marks = stage.groupMarks[slot];
            hold.unlock();
            WorkOnGroup(k, slot, rowCount, marks);
            hold.lock();
            stage.produced[k + 1] += static_cast<std::uint64_t>(rowCount);
            AfterGroup(k, marks);
            continue;
        }
        if (stage.stopping)
            return nullptr;
        if (k + 1 < stage.stageCount && stage.stageWaits[k + 1] && Available(k + 1) > 0)
            stage.stageSignal[k + 1].notify_one();
        stage.stageWaits[k] = true;
        stage.stageSignal[k].wait(hold);
        stage.stageWaits[k] = false;
    }
}

// Under the lock: whether every stage's thread waits with nothing it could
// take but the decoder's groups, so that the decoder may do their work.
bool StagesIdle()
{
    if (stage.threadCount == 0)
        return false;
    for (int k = 0; k < stage.stageCount; ++k)
        if (!stage.stageWaits[k])
            return false;
    for (int k = 1; k < stage.stageCount; ++k)
        if (Available(k) > 0)
            return false;
    return true;
}

// Under the lock, held by hold, with the stages idle: the decoder does
// every stage's work on the groups it has handed over, in stage order, as
// the threads would have; the stages are not woken.
void DitherOnDecoder(std::unique_lock<std::mutex>& hold)
{
    stage.decoderDithers = true;
    while (Available(0) > 0) {
        std::uint64_t slot = stage.produced[1] % stage.ringRows;
        int rowCount = stage.groupRows[slot];
        unsigned marks = stage.groupMarks[slot];
        hold.unlock();
        for (int k = 0; k < stage.stageCount; ++k)
            WorkOnGroup(k, slot, rowCount, marks);
        hold.lock();
        for (int k = 1; k <= stage.stageCount; ++k)
            stage.produced[k] += static_cast<std::uint64_t>(rowCount);
    }
    stage.decoderDithers = false;
}

// The cores this process may run on: those of its affinity mask (a
// container or taskset may give it fewer than the machine has).
unsigned UsableCores()
{
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0)
        return static_cast<unsigned>(CPU_COUNT(&cores));
    return std::thread::hardware_concurrency();
}

std::size_t RoundUp(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

}  // namespace

int DitherThreadsWanted()
{
    return UsableCores() >= SplitDitherThreads ? 2 : 1;
}

int StartDitherThreads(int count)
{
    std::lock_guard<std::mutex> hold(stage.lock);
    if (stage.threadCount > 0)
        return stage.threadCount;
    int wanted = std::clamp(count, 0, DitherMaxStages);
    stage.stopping = false;
    while (stage.threadCount < wanted) {
        int k = stage.threadCount;
        stage.threadStage[k] = k;
        if (pthread_create(&stage.threads[k], nullptr, RunDitherThread, &stage.threadStage[k]) != 0)
            break;
        ++stage.threadCount;
    }
    return stage.threadCount;
}

void StopDitherThreads()
{
    int count;
    {
        std::lock_guard<std::mutex> hold(stage.lock);
        stage.stopping = true;
        for (std::condition_variable& signal : stage.stageSignal)
            signal.notify_all();
        count = stage.threadCount;
    }
    for (int k = 0; k < count; ++k)
        pthread_join(stage.threads[k], nullptr);
    std::lock_guard<std::mutex> hold(stage.lock);
    stage.threadCount = 0;
    stage.stopping = false;
}

int DitherThreadCount()
{
    std::lock_guard<std::mutex> hold(stage.lock);
    return stage.threadCount;
}

void OpenDitherRun(j_decompress_ptr decoder)
{
    int components = decoder->out_color_components;
    JDIMENSION width = decoder->output_width;
    std::size_t group = static_cast<std::size_t>(decoder->max_v_samp_factor) * DCTSIZE;
    // No ring is taller than the picture (a narrow picture would otherwise
    // get a ring of a million padded rows).
    std::size_t rowPels = std::max<std::size_t>(width, RowAlignBytes);
    std::size_t ringRows = ditherRingPels.load() / rowPels / group * group;
    ringRows = std::min(ringRows, RoundUp(decoder->output_height, group));
    ringRows = std::max(ringRows, 2 * group);
    std::size_t sampleBytes = RoundUp(std::size_t{width} * static_cast<std::size_t>(components), RowAlignBytes);
    std::size_t indexBytes = RoundUp(width, RowAlignBytes);
    std::size_t errorEntries = RoundUp(DitherErrorEntries(static_cast<int>(width), components), 32);

    // No run is open, so no stage reads the map; the lock below publishes
    // it with the rest. The error exits come before the lock is taken.
    if (BuildDitherMap(&stage.map, components) == 0)
        ERREXIT(decoder, JERR_BAD_J_COLORSPACE);
    // Samples and indexes first (rows aligned to cache lines), then the row
    // pointers, the stages' error areas and the groups' records.
    std::size_t size = ringRows * (sampleBytes + indexBytes) + 4 * ringRows * sizeof(JSAMPROW) +
                       DitherMaxStages * errorEntries * sizeof(std::int16_t) +
                       ringRows * (sizeof(std::uint16_t) + sizeof(std::uint8_t)) + RowAlignBytes;
    void* area = std::malloc(size);
    if (area == nullptr)
        ERREXIT1(decoder, JERR_OUT_OF_MEMORY, RingNoMemory);
    MakePagesPresent(area, size);

    std::lock_guard<std::mutex> hold(stage.lock);
    // The components in stages of about equal work, in order; the last
    // stage also puts the rows, so it takes the fewest.
    stage.stageCount = std::max(1, std::min(stage.threadCount, components));
    for (int k = 0, first = 0; k < stage.stageCount; ++k) {
        int stagesLeft = stage.stageCount - k;
        int count = (components - first + stagesLeft - 1) / stagesLeft;
        stage.firstComponent[k] = first;
        stage.componentCount[k] = count;
        first += count;
    }
    // The alignment's room was added to the size above.
    void* aligned = area;
    std::size_t space = size;
    auto* bytes = static_cast<std::uint8_t*>(std::align(RowAlignBytes, size - RowAlignBytes, aligned, space));
    JSAMPLE* samples = bytes;
    JSAMPLE* indexes = samples + ringRows * sampleBytes;
    auto* pointers = reinterpret_cast<JSAMPROW*>(indexes + ringRows * indexBytes);
    stage.sampleRows = pointers;
    stage.indexRows = pointers + 2 * ringRows;
    for (std::size_t i = 0; i < 2 * ringRows; ++i) {
        stage.sampleRows[i] = samples + (i % ringRows) * sampleBytes;
        stage.indexRows[i] = indexes + (i % ringRows) * indexBytes;
    }
    auto* errorArea = reinterpret_cast<std::int16_t*>(pointers + 4 * ringRows);
    for (int k = 0; k < DitherMaxStages; ++k)
        stage.errors[k] = errorArea + static_cast<std::size_t>(k) * errorEntries;
    stage.groupRows = reinterpret_cast<std::uint16_t*>(errorArea + DitherMaxStages * errorEntries);
    stage.groupMarks = reinterpret_cast<std::uint8_t*>(stage.groupRows + ringRows);

    stage.area = area;
    stage.width = width;
    stage.components = components;
    stage.ringRows = ringRows;
    stage.batchRows = std::max<std::uint64_t>(ringRows / 4, 1);
    std::fill(std::begin(stage.produced), std::end(stage.produced), 0);
    stage.runOpen = true;
}

DitherMap* DitherRunMap() { return &stage.map; }

std::size_t DitherRingRows()
{
    std::lock_guard<std::mutex> hold(stage.lock);
    return stage.ringRows;
}

JSAMPARRAY ReserveDitherRows(int rowCount)
{
    std::unique_lock<std::mutex> hold(stage.lock);
    auto wanted = static_cast<std::uint64_t>(rowCount);
    while (stage.threadCount > 0 && FreeRows() < wanted) {
        WakeFirstStage();
        stage.decoderWaits = true;
        stage.decoderSignal.wait(hold);
        stage.decoderWaits = false;
    }
    return &stage.sampleRows[stage.produced[0] % stage.ringRows];
}

void HandOverDitherRows(int rowCount, unsigned marks)
{
    std::unique_lock<std::mutex> hold(stage.lock);
    std::uint64_t slot = stage.produced[0] % stage.ringRows;
    stage.groupRows[slot] = static_cast<std::uint16_t>(rowCount);
    stage.groupMarks[slot] = static_cast<std::uint8_t>(marks);
    stage.produced[0] += static_cast<std::uint64_t>(rowCount);
    if (stage.threadCount == 0) {
        // No threads: the one stage works on the group now, on this thread.
        hold.unlock();
        WorkOnGroup(0, slot, rowCount, marks);
        hold.lock();
        stage.produced[1] = stage.produced[0];
        return;
    }
    if (stage.stageWaits[0] && (Available(0) >= stage.batchRows || (marks & DitherEndsInterimPass)))
        stage.stageSignal[0].notify_one();
}

void FlushDitherRows()
{
    std::unique_lock<std::mutex> hold(stage.lock);
    if (!stage.runOpen)
        return;
    // A decoder about to wait has the time: waking the stages for a few
    // groups costs more than their work (at a slow line, every group).
    if (StagesIdle())
        DitherOnDecoder(hold);
    else
        WakeFirstStage();
}

void CloseDitherRun()
{
    void* area;
    {
        std::unique_lock<std::mutex> hold(stage.lock);
        if (!stage.runOpen)
            return;
        if (StagesIdle())
            DitherOnDecoder(hold);
        stage.drainWaits = true;
        while (!Drained()) {
            WakeFirstStage();
            stage.decoderWaits = true;
            stage.decoderSignal.wait(hold);
            stage.decoderWaits = false;
        }
        stage.drainWaits = false;
        stage.runOpen = false;
        area = stage.area;
        stage.area = nullptr;
    }
    std::free(area);
}
