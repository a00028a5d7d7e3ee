// Message boxes: a modal box with the text, the caption, an OK button and
// the warning or error icon.
//
// Assumes: the box runs on the window thread; called from another thread
// it is carried there and returns once the user has closed it, or at once
// when the window thread is shutting down (then with 0).
#include <QMessageBox>

#include "platform/win_state.h"

ULONG WinMessageBox(HWND, HWND, const char* text, const char* caption, ULONG, ULONG style)
{
    ULONG result = 0;
    RunOnWindowThread([&] {
        QString body = QString::fromUtf8(text != nullptr ? text : "");
        QString title = QString::fromUtf8(caption != nullptr ? caption : "");
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        if (style & MB_ERROR)
            icon = QMessageBox::Critical;
        else if (style & MB_WARNING)
            icon = QMessageBox::Warning;
        QMessageBox box(icon, title, body, QMessageBox::Ok);
        box.exec();
        result = MBID_OK;
    });
    return result;
}
