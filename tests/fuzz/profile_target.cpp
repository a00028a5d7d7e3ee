// Fuzz target: the profile reader over arbitrary contents of profile.ini.
// Each input becomes the whole file, in the one configuration folder of the
// process, with a modification time of its own (QSettings takes a file of
// the same size and time for the one it parsed before), then:
// - the viewer's entry is queried into buffers of 0, 2, 4 and 64 bytes: no
//   query writes past the room it was given or reports more than it, and
//   the four answers agree with each other;
// - LoadSettings takes the record only when the 4-byte query found one;
// - two other entries are read, the viewer's record is written and read
//   back: the write succeeds, the record reads back whole, and the other
//   entries that could be read before read the same after it.
// The folder lives in /dev/shm where there is one (the profile's writes
// sync the file to disk, which on a disk costs more than all the rest) and
// is removed after each input. One folder rather than one per input keeps
// QSettings' cache of parsed files at one entry, so inputs do not leave
// memory behind them.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/pmprf.h"
#include "tests/fuzz/fuzz_entries.h"
#include "viewer/settings.h"
#include "viewer/viewer_state.h"

namespace {

constexpr ULONG LargeRoom = 64;
constexpr BYTE GuardByte = 0xA5;
constexpr std::size_t GuardSize = 8;

// Entries besides the viewer's that a profile may hold (the seeds do).
const char* const otherEntries[][2] = {
    {"Belmaro QIVs", "Other Key"},
    {"Elsewhere", "Key"},
};

struct Reading {
    BOOL found;
    ULONG size;
    std::vector<BYTE> bytes;  // the first size bytes stored
};

Reading Query(const char* application, const char* key, ULONG room)
{
    std::vector<BYTE> buffer(room + GuardSize, GuardByte);
    ULONG size = room;
    BOOL found = PrfQueryProfileData(HINI_USERPROFILE, application, key, buffer.data(), &size);
    FuzzCheck(found == TRUE || found == FALSE, "the query answers TRUE or FALSE");
    FuzzCheck(size <= room, "the query reports no more bytes than the buffer holds");
    for (std::size_t i = room; i < buffer.size(); ++i)
        FuzzCheck(buffer[i] == GuardByte, "the query writes nothing past the buffer");
    if (!found)
        FuzzCheck(size == 0 || size == room, "a failed query stores nothing or fills the buffer");
    buffer.resize(size);
    return {found, size, buffer};
}

// The entry as a query with room to spare sees it; nothing when there is
// none or it is longer than the room.
std::optional<std::vector<BYTE>> WholeEntry(const char* application, const char* key)
{
    Reading reading = Query(application, key, LargeRoom);
    if (!reading.found)
        return std::nullopt;
    return reading.bytes;
}

void CheckQueriesAgree()
{
    Reading large = Query(SettingsApplication, SettingsKey, LargeRoom);
    bool longer = !large.found && large.size == LargeRoom;
    for (ULONG room : {ULONG{0}, ULONG{2}, ULONG{4}}) {
        Reading small = Query(SettingsApplication, SettingsKey, room);
        if (!large.found && !longer) {
            FuzzCheck(!small.found && small.size == 0, "no entry reads as no entry in any room");
            continue;
        }
        ULONG length = longer ? LargeRoom + 1 : large.size;
        FuzzCheck((small.found == TRUE) == (length <= room), "an entry is found where it fits");
        ULONG stored = length <= room ? length : room;
        FuzzCheck(small.size == stored, "a query stores what fits of the entry");
        FuzzCheck(std::equal(small.bytes.begin(), small.bytes.end(), large.bytes.begin()),
                  "every room sees the same bytes of the entry");
    }

    LoadSettings();
    Reading record = Query(SettingsApplication, SettingsKey, SettingsRecordSize);
    std::uint16_t palette = CmdPmPalette;
    std::uint16_t refresh = CmdRefreshNormal;
    if (record.found && record.size == SettingsRecordSize) {
        palette = static_cast<std::uint16_t>(record.bytes[0] | (record.bytes[1] << 8));
        refresh = static_cast<std::uint16_t>(record.bytes[2] | (record.bytes[3] << 8));
    }
    FuzzCheck(viewerState.settings.paletteSetting == palette &&
                  viewerState.settings.refreshSetting == refresh,
              "the settings are the whole 4-byte record or the defaults");
}

void CheckWriteKeepsOthers(const std::uint8_t* data, std::size_t size)
{
    std::optional<std::vector<BYTE>> before[std::size(otherEntries)];
    for (std::size_t i = 0; i < std::size(otherEntries); ++i)
        before[i] = WholeEntry(otherEntries[i][0], otherEntries[i][1]);

    BYTE record[SettingsRecordSize] = {};
    if (size > 0)
        std::memcpy(record, data, size < sizeof record ? size : sizeof record);
    FuzzCheck(PrfWriteProfileData(HINI_USERPROFILE, SettingsApplication, SettingsKey, record,
                                  SettingsRecordSize) == TRUE,
              "the record is written into a writable folder");
    std::optional<std::vector<BYTE>> written = WholeEntry(SettingsApplication, SettingsKey);
    FuzzCheck(written.has_value() &&
                  *written == std::vector<BYTE>(record, record + SettingsRecordSize),
              "the written record reads back whole");
    // Entries of a broken file read as none before the write; the write may
    // keep what QSettings salvaged of them.
    for (std::size_t i = 0; i < std::size(otherEntries); ++i)
        if (before[i].has_value())
            FuzzCheck(WholeEntry(otherEntries[i][0], otherEntries[i][1]) == before[i],
                      "a write keeps the entries that could be read before it");
}

const std::filesystem::path& ScratchTop()
{
    static const std::filesystem::path top = [] {
        std::error_code error;
        std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
        std::string pattern = (base / "orvik-fuzz-profile-XXXXXX").string();
        FuzzCheck(mkdtemp(pattern.data()) != nullptr, "a scratch folder can be made");
        return std::filesystem::path(pattern);
    }();
    return top;
}

}  // namespace

int FuzzProfileInput(const std::uint8_t* data, std::size_t size)
{
    // Times long past, one second apart: never the time of a write.
    static std::time_t inputTime = 1000000000;
    static const std::filesystem::path configHome = ScratchTop() / "config";
    // Qt warns on stderr about values it cannot load, for every such input.
    static const bool quiet = setenv("QT_LOGGING_RULES", "*.warning=false", 0) == 0;
    (void)quiet;
    std::filesystem::path profile = configHome / "orvik" / "profile.ini";
    std::filesystem::create_directories(profile.parent_path());
    {
        std::ofstream file(profile, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        FuzzCheck(file.good(), "the input is written as the profile");
    }
    struct timespec times[2] = {{inputTime, 0}, {inputTime, 0}};
    ++inputTime;
    FuzzCheck(utimensat(AT_FDCWD, profile.c_str(), times, 0) == 0,
              "the profile gets a time of its own");
    setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);

    CheckQueriesAgree();
    CheckWriteKeepsOthers(data, size);
    // Made anew by the next input: nothing is left behind when the process
    // ends, however it ends.
    std::error_code ignored;
    std::filesystem::remove_all(ScratchTop(), ignored);
    return 0;
}
