// The per-thread failure record behind QueryLastFailure, and the text of a
// system error number. Each thread has its own record, so no lock is
// needed. Assumes glibc's strerror_r (the GNU form, which returns the text).
#include <cstring>

#include "platform/failure_internal.h"

namespace {

struct FailureRecord {
    std::string subject;
    std::string reason;
    PID holder = 0;
};

thread_local FailureRecord lastFailure;

}  // namespace

void ClearLastFailure()
{
    lastFailure = FailureRecord{};
}

void NoteFailure(const std::string& subject, const std::string& reason, PID holder)
{
    lastFailure = FailureRecord{subject, reason, holder};
}

FAILUREINFO QueryLastFailure()
{
    return FAILUREINFO{lastFailure.subject.c_str(), lastFailure.reason.c_str(), lastFailure.holder};
}

std::string SystemErrorText(int error)
{
    char buffer[256];
    // The text is in buffer or in the library's own constant strings.
    return strerror_r(error, buffer, sizeof buffer);
}
