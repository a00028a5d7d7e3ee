// The per-thread failure record behind QueryLastFailure. Assumes nothing:
// each thread has its own, so no lock is needed.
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
