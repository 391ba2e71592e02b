// Replacing a file's whole content so that a crash or a full disk never leaves a
// half-written file: the bytes go to a temporary file beside it, which is synced and
// renamed over the old one.
#pragma once

#include <cstddef>

#include "Tandril2/common/vError.h"

// Makes `path` hold exactly `length` bytes of `data`. A new file gets mode 0644 less
// the umask; an existing file keeps its mode, less any write permission for group and
// others. Temporary files of dead writers in the same directory are removed first.
// vErrNotFound: the temporary file cannot be created (missing or unwritable directory).
// vErrIO: writing, syncing or renaming failed; `path` is then untouched.
// *osError (when not null) gets the errno of the failure, 0 on success.
vErr ReplaceFileContents(const char* path, const void* data, size_t length, int* osError);

// Removes the temporary files (".NAME.tmp.PID.N") that writers killed before their
// rename left in `directory`: only regular files of this user whose process is gone.
// A directory that cannot be read is left alone.
void RemoveStaleTemporaries(const char* directory);
