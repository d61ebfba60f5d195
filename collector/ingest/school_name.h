#pragma once
// School names are typed by students: "北京大学", "北京大学 " and, on a
// full-width keyboard, "ＰＫＵ" for "pku". The dashboard groups by a key
// that folds such differences away; the name as typed is kept untouched.
#include <cstddef>
#include <string>
#include <string_view>

#include "store/report_row.h"

namespace collector {

// Keys are cut to kMaxSchoolKeyBytes (store/report_row.h) at a character
// boundary: a key only has to group.

// Unicode NFKC (full-width letters and digits become ASCII, the ideographic
// space a blank), white space of any kind trimmed at both ends, ASCII letters
// lowered. Text that is not UTF-8 is only trimmed and lowered.
std::string schoolKey(std::string_view name);

// text cut to at most maxBytes without splitting a UTF-8 sequence.
std::string cutUtf8(std::string text, std::size_t maxBytes);

}  // namespace collector
