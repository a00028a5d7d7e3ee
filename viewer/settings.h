// The viewer's two persisted settings, paletteSetting and refreshSetting in
// viewerState.settings, and their profile entry: application "Belmaro QIVs",
// key "Glimmet by Wendrel", 4 bytes, palette then refresh, each an unsigned
// 16-bit little-endian value. The values are the command ids of the menu
// items that select them and are never checked.
#pragma once

constexpr const char SettingsApplication[] = "Belmaro QIVs";
constexpr const char SettingsKey[] = "Glimmet by Wendrel";
constexpr unsigned SettingsRecordSize = 4;

// Sets the defaults (colour palette, repaint after every 4 data blocks) and
// then takes the stored record over them. An entry of another length than 4
// bytes is no record of ours: the defaults stay.
void LoadSettings();
// Stores the current settings as the 4-byte record.
void SaveSettings();
