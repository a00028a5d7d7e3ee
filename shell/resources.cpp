// The viewer's own resources: the frame's menu bar, its accelerator table,
// the icon (under the frame's id and again under id 1) and the About
// picture, gathered in ProgramResources, which the platform searches when
// it creates the frame.
//
// Assumes: this file is compiled into the executable itself (the object
// library orvik_resources), since nothing refers to ProgramResources by
// name and a static library's copy would be dropped. The pictures are
// shell/artwork.cpp's. Everything here is constant-initialised data.
#include "shell/artwork.h"
#include "viewer/viewer_state.h"

namespace {

constexpr USHORT CodePage850 = 850;

constexpr MENUITEMRES colorItems[] = {
    {MIS_TEXT, 0, CmdPmPalette, "~PM Palette  \tAlt+P", nullptr, 0},
    {MIS_TEXT, 0, CmdMonoPalette, "~Mono Palette\tAlt+M", nullptr, 0},
    {MIS_TEXT, 0, CmdTrueColor, "~True Color\tAlt+T", nullptr, 0},
};
constexpr MENUITEMRES refreshItems[] = {
    {MIS_TEXT, 0, CmdRefreshFast, "~Fast\tAlt+F", nullptr, 0},
    {MIS_TEXT, 0, CmdRefreshNormal, "~Normal\tAlt+N", nullptr, 0},
    {MIS_TEXT, 0, CmdRefreshSlow, "~Slow\tAlt+S", nullptr, 0},
};
constexpr MENUITEMRES aboutItems[] = {
    {MIS_BITMAP, 0, CmdAbout, "#1", nullptr, 0},
};
constexpr MENUITEMRES barItems[] = {
    {MIS_TEXT | MIS_SUBMENU, 0, MenuColor, "~Color", colorItems, 3},
    {MIS_TEXT | MIS_SUBMENU, 0, MenuRefresh, "~Refresh", refreshItems, 3},
    {MIS_TEXT | MIS_SUBMENU, 0, MenuAbout, "~About", aboutItems, 1},
};
constexpr MENURES frameMenu = {CodePage850, barItems, 3};

// Alt with each letter in either case, with and without Shift.
constexpr USHORT AltChar = AF_CHAR | AF_ALT;
constexpr USHORT AltShiftChar = AF_CHAR | AF_ALT | AF_SHIFT;
constexpr ACCEL acceleratorEntries[] = {
    {AltChar, 'p', CmdPmPalette},          {AltChar, 'm', CmdMonoPalette},
    {AltChar, 't', CmdTrueColor},          {AltChar, 'f', CmdRefreshFast},
    {AltChar, 'n', CmdRefreshNormal},      {AltChar, 's', CmdRefreshSlow},
    {AltChar, 'P', CmdPmPalette},          {AltChar, 'M', CmdMonoPalette},
    {AltChar, 'T', CmdTrueColor},          {AltChar, 'F', CmdRefreshFast},
    {AltChar, 'N', CmdRefreshNormal},      {AltChar, 'S', CmdRefreshSlow},
    {AltShiftChar, 'p', CmdPmPalette},     {AltShiftChar, 'm', CmdMonoPalette},
    {AltShiftChar, 't', CmdTrueColor},     {AltShiftChar, 'f', CmdRefreshFast},
    {AltShiftChar, 'n', CmdRefreshNormal}, {AltShiftChar, 's', CmdRefreshSlow},
    {AltShiftChar, 'P', CmdPmPalette},     {AltShiftChar, 'M', CmdMonoPalette},
    {AltShiftChar, 'T', CmdTrueColor},     {AltShiftChar, 'F', CmdRefreshFast},
    {AltShiftChar, 'N', CmdRefreshNormal}, {AltShiftChar, 'S', CmdRefreshSlow},
};
static_assert(sizeof acceleratorEntries / sizeof acceleratorEntries[0] == 24);
constexpr ACCELTABLE frameAccelerators = {CodePage850, acceleratorEntries, 24};

constexpr RESOURCE resourceEntries[] = {
    {RT_MENU, ResFrame, &frameMenu},
    {RT_ACCELTABLE, ResFrame, &frameAccelerators},
    {RT_POINTER, ResFrame, &ViewerIcon},
    {RT_POINTER, 1, &ViewerIcon},
    {RT_BITMAP, BmpAbout, &AboutBitmap},
};

}  // namespace

constinit const RESOURCETABLE ProgramResources = {
    resourceEntries, sizeof resourceEntries / sizeof resourceEntries[0]};
