// Row identifiers: UUID version 7 as 36-character lower-case hyphenated text.
//
// Invariant: identifiers drawn in one process are strictly increasing as text
// (and as 128-bit numbers), even when the clock stands still or steps back:
// the 48-bit millisecond field never goes backwards and the 74 random bits are
// replaced by a counter increment when the millisecond repeats.
#pragma once

#include <string>
#include <string_view>

namespace vpos {

std::string new_record_id();

// Whether text is a UUID in one of the forms registers may send: 32
// hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in braces,
// or with the prefix "urn:uuid:". Any version, either letter case.
bool is_uuid_text(std::string_view text);

}  // namespace vpos
