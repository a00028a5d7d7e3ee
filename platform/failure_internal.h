// Inside the platform layer: how DosCreateQueue and WinInitialize fill the
// calling thread's failure record that QueryLastFailure reads.
#pragma once

#include <string>

#include "platform/pmerr.h"

// Empties the calling thread's record.
void ClearLastFailure();
// Fills the calling thread's record.
void NoteFailure(const std::string& subject, const std::string& reason, PID holder = 0);
