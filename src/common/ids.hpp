// Row identifiers: UUID version 7 as 36-character lower-case hyphenated text.
//
// Invariant: identifiers drawn in one process are strictly increasing as text
// (and as 128-bit numbers), even when the clock stands still or steps back:
// the 48-bit millisecond field never goes backwards and the 74 random bits are
// replaced by a counter increment when the millisecond repeats.
#pragma once

#include <string>

namespace vpos {

std::string new_record_id();

}  // namespace vpos
