#pragma once

#include <string_view>

namespace pyxol {

// Whether a line of a body may carry subscription metadata: its first character after white
// space is "#". A byte-order mark and a no-break space count as white space here, as they do
// for the metadata lines themselves; every quick pre-check of a body uses this rule.
bool startsCommentLine(std::string_view line);

}  // namespace pyxol
