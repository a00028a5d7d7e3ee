// LoadSettings and SaveSettings: the 4-byte profile record of the settings
// in viewerState. Assumes the profile service of the platform layer; the
// window thread calls both, the worker only reads the fields meanwhile.
#include "viewer/settings.h"

#include <cstdint>

#include "viewer/viewer_state.h"

namespace {

std::uint16_t ReadLittleEndian16(const BYTE* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

void WriteLittleEndian16(BYTE* bytes, std::uint16_t value)
{
    bytes[0] = static_cast<BYTE>(value & 0xFFu);
    bytes[1] = static_cast<BYTE>(value >> 8);
}

}  // namespace

void LoadSettings()
{
    viewerState.settings.paletteSetting = CmdPmPalette;
    viewerState.settings.refreshSetting = CmdRefreshNormal;

    BYTE record[SettingsRecordSize] = {};
    ULONG size = SettingsRecordSize;
    BOOL found = PrfQueryProfileData(HINI_USERPROFILE, SettingsApplication, SettingsKey, record,
                                     &size);
    // Only a whole record of ours replaces the defaults.
    if (!found || size != SettingsRecordSize)
        return;
    viewerState.settings.paletteSetting = ReadLittleEndian16(record);
    viewerState.settings.refreshSetting = ReadLittleEndian16(record + 2);
}

void SaveSettings()
{
    BYTE record[SettingsRecordSize];
    WriteLittleEndian16(record, viewerState.settings.paletteSetting);
    WriteLittleEndian16(record + 2, viewerState.settings.refreshSetting);
    PrfWriteProfileData(HINI_USERPROFILE, SettingsApplication, SettingsKey, record,
                        SettingsRecordSize);
}
