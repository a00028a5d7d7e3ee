// Test support: the viewer's record read back from the profile, at most 16
// bytes (more than any record the viewer writes).
#include "tests/support/viewer_profile.h"

#include "platform/pm.h"
#include "viewer/settings.h"

std::vector<std::uint8_t> StoredSettings()
{
    std::vector<std::uint8_t> record(16);
    ULONG size = static_cast<ULONG>(record.size());
    if (!PrfQueryProfileData(HINI_USERPROFILE, SettingsApplication, SettingsKey, record.data(),
                             &size))
        return {};
    record.resize(size);
    return record;
}
