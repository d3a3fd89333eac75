// Replaced files let go of on a thread of their own.
//
// When the last name and the last descriptor of a file are gone, the kernel
// frees its blocks before that call returns. For a database of hundreds of
// megabytes on a disk that discards what is freed, that takes about as long
// as writing the file did. A writer that replaces such a file while the
// database is locked keeps a descriptor of the old file open across the
// rename and hands it here: the rename is still the switch, and the old
// blocks are freed afterwards, on a helper thread, out of the locked time.
// What asks for room (free_disk_bytes) or needs it at once (a backup's
// snapshot) waits for them first, so the delay never costs room.
#pragma once

#include "common/unique_fd.hpp"

namespace vpos {

// Closes fd on a helper thread (on this one when no thread can be started).
void close_in_background(UniqueFd fd);

// Waits until every descriptor handed to close_in_background is closed.
void wait_for_background_closes();

}  // namespace vpos
