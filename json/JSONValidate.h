#pragma once
// Strict check of a text against the JSON grammar (RFC 8259): one value, optionally surrounded by
// white space. Bytes of a string are not checked for UTF-8 (payloads keep them as they always
// did). The command document itself is lenient; a line that fails this check is not run.
// Sans-I/O and iterative: nesting is bounded by kMaxJSONDepth, not by the stack.

#include <cstddef>
#include <string>
#include <string_view>

namespace brz {

struct TbrzJSONProblem {
  size_t Column = 0;  // 1-based, in characters (UTF-8 code points) of the text; 0 when valid
  std::string What;   // what was found or missing there
};

// True when aText is one valid JSON text; otherwise aProblem says where the first error is.
bool ValidateJSON(std::string_view aText, TbrzJSONProblem& aProblem);

}  // namespace brz
