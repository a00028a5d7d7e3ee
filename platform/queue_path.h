// Where a named queue lives in the file system: the private queue directory
// of the user and the socket and lock file names derived from a queue name.
// The rule is documented in docs/transfer-protocol.md; senders written in
// other languages follow it, so it changes only with that document.
#pragma once

#include <string>

// The user's queue directory: $XDG_RUNTIME_DIR/orvik when XDG_RUNTIME_DIR is
// set to an absolute path, else /tmp/orvik-UID. With create, a missing
// directory is made with mode 0700. The directory must be a real directory
// (not a symbolic link) owned by the effective user with no group or other
// permission bits; otherwise the result is false and *problem says why.
bool QueueDirectory(bool create, std::string* directory, std::string* problem);

// The file name stem of a queue name: every byte outside A-Z a-z 0-9 - . _ ~
// becomes %XX (upper-case hex), so the stem never holds a '/' and, with the
// suffix appended, is never "." or "..". Empty for an empty name.
std::string QueueNameStem(const char* name);

// The socket path and the lock file path of a queue name in the directory.
std::string QueueSocketPath(const std::string& directory, const char* name);
std::string QueueLockPath(const std::string& directory, const char* name);

// The socket path a sender tries for the name, for messages; computed
// without looking at the file system.
std::string QueueSocketPathForName(const char* name);
