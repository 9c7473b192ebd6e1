// Handing the last reference of a removed or replaced file to the kernel's
// asynchronous workers.
//
// Freeing a file's blocks happens when its last reference goes, inside the
// unlink or rename that drops it. On a file system mounted to discard freed
// blocks that waits for the device, for every file. The file layer opens a
// handle on a file before it removes or replaces it, so the name operation
// stays synchronous and reports as before, and passes that handle here: it
// is closed by an io_uring worker while the walk goes on. Where io_uring is
// missing or refused, the handle is closed at once, as a plain unlink would.
#pragma once

namespace platform {

// A handle that keeps the file at `name` (below `dirfd`, never following a
// link) alive after its name goes; -1 when none could be had.
int HoldForRelease(int dirfd, const char* name);

// Closes a handle from HoldForRelease, in the background where possible.
void Release(int fd);

// Waits until every handle passed to Release is closed.
void FinishReleases();

// For tests: whether releases go to the background; `allow` false makes
// every later Release close at once.
bool ReleasesInBackground();
void AllowBackgroundReleases(bool allow);

}  // namespace platform
