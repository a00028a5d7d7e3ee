// Why the platform refused, for a message of one line. DosCreateQueue and
// WinInitialize keep, for the calling thread, what their latest failure
// concerned (a path or a display name), the reason in words, and, when the
// name asked for is held by another process, that process's id. Each call
// of either clears the record first, so after a success it is empty.
#pragma once

#include <string>

#include "platform/pmdef.h"

struct FAILUREINFO {
    const char* subject;  // the path or display concerned; "" when none
    const char* reason;   // e.g. "is a symbolic link"; "" after a success
    PID holder;           // the process that holds a taken queue name; 0 when unknown
};

// The calling thread's record. Its texts stay valid until that thread next
// calls DosCreateQueue or WinInitialize.
FAILUREINFO QueryLastFailure();

// The text of a system error number (errno), as strerror gives it, but safe
// on any thread: strerror may hand every thread the same buffer.
std::string SystemErrorText(int error);
