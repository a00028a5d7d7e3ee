// LoadSettings and SaveSettings over a real profile file: defaults, the
// 4-byte little-endian record, unchecked values, entries of other lengths,
// broken and unwritable profiles.
#include <optional>
#include <vector>

#include "tests/platform/profile_fixture.h"
#include "viewer/settings.h"
#include "viewer/viewer_state.h"

namespace {

using Bytes = std::vector<BYTE>;

// Writes the entry through the profile API, bypassing SaveSettings, so tests can store lengths and
// values of their own choosing. A failed ASSERT here returns from this helper only; the calling
// test runs on.
void StoreEntry(const Bytes& entry)
{
    ASSERT_TRUE(PrfWriteProfileData(HINI_USERPROFILE, "Belmaro QIVs", "Glimmet by Wendrel",
                                    entry.data(), static_cast<ULONG>(entry.size())));
}

// Reads back the raw bytes of the entry. No entry gives nullopt, which compares unequal to any
// Bytes and so fails a check instead of passing as an empty record.
std::optional<Bytes> StoredEntry()
{
    Bytes buffer(16);
    // Holds the room on the way in and the entry's length on the way out; the resize below trims
    // to it, so comparisons cover length as well as contents.
    ULONG size = static_cast<ULONG>(buffer.size());
    if (!PrfQueryProfileData(HINI_USERPROFILE, "Belmaro QIVs", "Glimmet by Wendrel",
                             buffer.data(), &size))
        return std::nullopt;
    buffer.resize(size);
    return buffer;
}

class SettingsTest : public ProfileTest {
protected:
    void SetUp() override
    {
        ProfileTest::SetUp();
        // Values that no load leaves in place.
        viewerState.settings.paletteSetting = 1;
        viewerState.settings.refreshSetting = 1;
    }
    static std::uint16_t Palette() { return viewerState.settings.paletteSetting; }
    static std::uint16_t Refresh() { return viewerState.settings.refreshSetting; }
};

}  // namespace

// The saved bytes show the layout: palette first, then refresh, each low byte first. The defaults
// 0x0102 and 0x0130 become 02 01 30 01.
TEST_F(SettingsTest, NoEntryGivesDefaultsAndSavesThem)
{
    LoadSettings();
    EXPECT_EQ(Palette(), CmdPmPalette);
    EXPECT_EQ(Refresh(), CmdRefreshNormal);
    SaveSettings();
    EXPECT_EQ(StoredEntry(), (Bytes{0x02, 0x01, 0x30, 0x01}));
    EXPECT_TRUE(std::filesystem::exists(ProfilePath()));
}

TEST_F(SettingsTest, StoredRecordIsTakenLittleEndian)
{
    // Written as file text so that reading is tested without the writing side. The escapes and the
    // plain '-' (0x2D) decode to 03 01 2D 01, giving palette 0x0103 and refresh 0x012D.
    WriteFile(ProfilePath(),
              "[Belmaro%20QIVs]\n"
              "Glimmet%20by%20Wendrel=@ByteArray(\\x3\\x1-\\x1)\n");
    LoadSettings();
    EXPECT_EQ(Palette(), CmdMonoPalette);
    EXPECT_EQ(Refresh(), CmdRefreshFast);
}

// Values that match no known command must survive a load and a save bit for bit. 0x8000 and 0xFFFF
// also show that the high bit is kept, as a signed reading could spoil it.
TEST_F(SettingsTest, UncheckedValuesAreWrittenBackUnchanged)
{
    struct Case {
        Bytes record;
        std::uint16_t palette;
        std::uint16_t refresh;
    };
    const Case cases[] = {
        {{0x07, 0x00, 0x30, 0x01}, 7, CmdRefreshNormal},
        {{0x02, 0x01, 0x00, 0x80}, CmdPmPalette, 0x8000},
        {{0xFF, 0xFF, 0x2C, 0x01}, 0xFFFF, 300},
    };
    for (const Case& c : cases) {
        StoreEntry(c.record);
        LoadSettings();
        EXPECT_EQ(Palette(), c.palette);
        EXPECT_EQ(Refresh(), c.refresh);
        // Overwrites the record first; otherwise the final comparison would pass on the old entry
        // even if SaveSettings wrote nothing.
        StoreEntry({0, 0, 0, 0});
        SaveSettings();
        EXPECT_EQ(StoredEntry(), c.record);
    }
}

TEST_F(SettingsTest, CommandChangeIsSaved)
{
    StoreEntry({0x07, 0x00, 0x30, 0x01});
    LoadSettings();
    viewerState.settings.paletteSetting = CmdMonoPalette;
    viewerState.settings.refreshSetting = CmdRefreshSlow;
    SaveSettings();
    EXPECT_EQ(StoredEntry(), (Bytes{0x03, 0x01, 0x34, 0x01}));
}

// Only a length of exactly 4 counts as a record. The longer entries begin with a complete valid
// record and the shorter ones with part of it, so taking a prefix would show up as CmdMonoPalette
// instead of the default. The 8-byte entry is that record twice.
TEST_F(SettingsTest, EntryOfAnotherLengthKeepsDefaults)
{
    const Bytes cases[] = {
        {},
        {0x03},
        {0x03, 0x01},
        {0x03, 0x01, 0x2D},
        {0x03, 0x01, 0x2D, 0x01, 0x00},
        {0x03, 0x01, 0x2D, 0x01, 0x03, 0x01, 0x2D, 0x01},
    };
    for (const Bytes& entry : cases) {
        StoreEntry(entry);
        // The previous round left the defaults here, which would hide a load that sets nothing.
        viewerState.settings.paletteSetting = 1;
        viewerState.settings.refreshSetting = 1;
        LoadSettings();
        EXPECT_EQ(Palette(), CmdPmPalette) << entry.size() << " bytes";
        EXPECT_EQ(Refresh(), CmdRefreshNormal) << entry.size() << " bytes";
    }
}

// One neighbour has the same key under another application, the other has another key under the
// same application, so a save that replaced the whole section or matched on the key alone would be
// caught.
TEST_F(SettingsTest, SaveKeepsOtherEntries)
{
    ASSERT_TRUE(PrfWriteProfileData(HINI_USERPROFILE, "Another App", "Glimmet by Wendrel",
                                    "abc", 3));
    ASSERT_TRUE(PrfWriteProfileData(HINI_USERPROFILE, "Belmaro QIVs", "Other Key", "xy", 2));
    LoadSettings();
    SaveSettings();
    char buffer[8];
    ULONG size = sizeof buffer;
    ASSERT_TRUE(PrfQueryProfileData(HINI_USERPROFILE, "Another App", "Glimmet by Wendrel",
                                    buffer, &size));
    EXPECT_EQ(std::string(buffer, size), "abc");
    // The first query reduced size to 3, so the full buffer is offered again.
    size = sizeof buffer;
    ASSERT_TRUE(PrfQueryProfileData(HINI_USERPROFILE, "Belmaro QIVs", "Other Key", buffer,
                                    &size));
    EXPECT_EQ(std::string(buffer, size), "xy");
    EXPECT_EQ(StoredEntry(), (Bytes{0x02, 0x01, 0x30, 0x01}));
}

TEST_F(SettingsTest, GarbledOrTruncatedProfileGivesDefaults)
{
    const char* cases[] = {
        "\x7f" "ELF\x02\x01\x01 garbage [[[ ===\n@ByteArray(",
        "[Belmaro%20QIVs]\nGlimmet%20by%20Wendrel=@ByteArray(\\x3\\x1-",
    };
    int index = 0;
    for (const char* contents : cases) {
        // Each case gets a numbered directory of its own, so the profile saved in one round is not
        // the one the next round reads.
        std::filesystem::path home = top / std::to_string(index++);
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        WriteFile(home / "orvik" / "profile.ini", contents);
        LoadSettings();
        EXPECT_EQ(Palette(), CmdPmPalette) << contents;
        EXPECT_EQ(Refresh(), CmdRefreshNormal) << contents;
        SaveSettings();
        EXPECT_EQ(StoredEntry(), (Bytes{0x02, 0x01, 0x30, 0x01})) << contents;
    }
}

TEST_F(SettingsTest, UnwritableProfileReportsAndGoesOn)
{
    // A regular file in the directory's place makes creating anything below it fail, even for a
    // user whom permission bits would not stop.
    WriteFile(configHome, "a regular file where the directory should be\n");
    LoadSettings();
    EXPECT_EQ(Palette(), CmdPmPalette);
    // Capturing starts after the load, so the single line counted below must come from
    // SaveSettings.
    testing::internal::CaptureStderr();
    SaveSettings();
    std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_NE(message.find(ProfilePath().string()), std::string::npos) << message;
}
