// The loading side of the program's resources: menu bars with submenus and
// bitmap items, accelerator tables, icons in several sizes and bitmap files,
// and the menu operations on them (check marks, accelerator matching).
//
// Assumes: module 0 is the program itself, whose resources are the table
// ProgramResources if the program defines one. Everything runs on the window
// thread. A menu item shows a check mark only while it is marked: Qt's own
// toggling on a click is undone, since only MM_SETITEMATTR changes marks.
#include <QAction>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QWidgetAction>

#include "platform/win_state.h"

// Weak, so that programs without resources link.
extern const RESOURCETABLE ProgramResources __attribute__((weak));

namespace {

QString MenuText(const char* text)
{
    QString source = QString::fromUtf8(text != nullptr ? text : "");
    QString converted;
    for (QChar c : source) {
        if (c == u'~')
            converted += u'&';
        else if (c == u'&')
            converted += QStringLiteral("&&");
        else
            converted += c;
    }
    return converted;
}

void ShowCheck(QAction* action, bool checked)
{
    action->setCheckable(checked);
    action->setChecked(checked);
}

void AddMenuItems(QWidget* parent, const MENUITEMRES* items, ULONG count, int depth,
                  WindowRecord* menuRecord, HWND owner)
{
    for (ULONG i = 0; i < count; ++i) {
        const MENUITEMRES& item = items[i];
        QAction* action = nullptr;
        if (item.style & MIS_SUBMENU) {
            auto* submenu = new QMenu(MenuText(item.text), parent);
            AddMenuItems(submenu, item.submenu, item.submenuCount, depth + 1, menuRecord, owner);
            action = submenu->menuAction();
            parent->addAction(action);
        } else {
            if ((item.style & MIS_BITMAP) && item.text != nullptr && item.text[0] == '#') {
                auto* widgetAction = new QWidgetAction(parent);
                auto* label = new QLabel;
                // "#id": the bitmap's id, written in the program's own menu resources.
                label->setPixmap(LoadBitmapResource(
                    0, static_cast<ULONG>(std::atol(item.text + 1))));  // NOLINT(cert-err34-c)
                label->setMargin(2);
                widgetAction->setDefaultWidget(label);
                action = widgetAction;
            } else {
                action = new QAction(MenuText(item.text), parent);
            }
            USHORT id = item.id;
            QObject::connect(action, &QAction::triggered, [menuRecord, action, id, owner] {
                auto found = menuRecord->menuItems.find(id);
                ShowCheck(action, found != menuRecord->menuItems.end() && found->second.checked);
                PostMenuCommand(owner, id);
            });
            parent->addAction(action);
        }
        bool checked = (item.attribute & MIA_CHECKED) != 0;
        ShowCheck(action, checked);
        menuRecord->menuItems.emplace(item.id, MenuItemRecord{action, depth, checked});
    }
}

QImage IconImage(const ICONIMAGERES& image)
{
    QImage picture(image.cx, image.cy, QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    if (image.colors == nullptr || image.colorBits == nullptr || image.andMask == nullptr)
        return picture;
    int colorStride = ((image.cx * 4 + 31) / 32) * 4;
    int maskStride = ((image.cx + 31) / 32) * 4;
    for (int y = 0; y < image.cy; ++y) {
        int row = image.cy - 1 - y;  // rows are stored bottom-up
        auto* out = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < image.cx; ++x) {
            bool transparent = (image.andMask[row * maskStride + x / 8] >> (7 - x % 8)) & 1;
            if (transparent)
                continue;
            BYTE pair = image.colorBits[row * colorStride + x / 2];
            const RGB2& color = image.colors[(x % 2) == 0 ? pair >> 4 : pair & 0x0F];
            out[x] = qRgb(color.bRed, color.bGreen, color.bBlue);
        }
    }
    return picture;
}

}  // namespace

const void* FindResource(HMODULE module, ULONG type, ULONG id)
{
    if (module != 0 || &ProgramResources == nullptr)
        return nullptr;
    for (ULONG i = 0; i < ProgramResources.count; ++i) {
        const RESOURCE& resource = ProgramResources.entries[i];
        if (resource.type == type && resource.id == id)
            return resource.data;
    }
    return nullptr;
}

QMenuBar* LoadMenuBar(const MENURES* menu, WindowRecord* menuRecord, HWND owner)
{
    auto* bar = new QMenuBar;
    // The menu stays in the frame, where its mnemonics and size are known.
    bar->setNativeMenuBar(false);
    AddMenuItems(bar, menu->items, menu->count, 0, menuRecord, owner);
    return bar;
}

void LoadAccelerators(const ACCELTABLE* table, WindowRecord* frame)
{
    frame->accelerators.assign(table->entries, table->entries + table->count);
}

QIcon LoadIcon(const POINTERRES* pointer)
{
    QIcon icon;
    for (ULONG i = 0; i < pointer->count; ++i)
        icon.addPixmap(QPixmap::fromImage(IconImage(pointer->images[i])));
    return icon;
}

QPixmap LoadBitmapResource(HMODULE module, ULONG id)
{
    QPixmap pixmap;
    if (auto* bitmap = static_cast<const BITMAPRES*>(FindResource(module, RT_BITMAP, id)))
        pixmap.loadFromData(bitmap->data, bitmap->size, "BMP");
    return pixmap;
}

USHORT MatchAccelerator(const WindowRecord* frame, int key, Qt::KeyboardModifiers modifiers)
{
    bool alt = modifiers & Qt::AltModifier;
    bool shift = modifiers & Qt::ShiftModifier;
    bool control = modifiers & Qt::ControlModifier;
    for (const ACCEL& entry : frame->accelerators) {
        if (!(entry.fs & AF_CHAR) || control)
            continue;
        int wanted = entry.key;
        if (wanted >= 'a' && wanted <= 'z')
            wanted -= 'a' - 'A';  // Qt names letter keys by their capital
        if (key == wanted && alt == ((entry.fs & AF_ALT) != 0) &&
            shift == ((entry.fs & AF_SHIFT) != 0))
            return entry.cmd;
    }
    return 0;
}

MRESULT SetMenuItemAttribute(WindowRecord* menu, USHORT id, bool submenus, USHORT mask,
                             USHORT value)
{
    auto found = menu->menuItems.find(id);
    if (found == menu->menuItems.end() || (found->second.depth > 0 && !submenus))
        return FALSE;
    if (mask & MIA_CHECKED) {
        found->second.checked = (value & MIA_CHECKED) != 0;
        if (found->second.action != nullptr)
            ShowCheck(found->second.action, found->second.checked);
    }
    return TRUE;
}
