#pragma once
// HTTP header fields given as lines "Name: value" without line ends: one reading for the WebSocket
// handshakes of both sides, the proxy's answer and the server's request checks. The name is the text
// before the first colon, compared ignoring case and as written: blanks before the colon are not allowed
// there, so "Host : x" is no Host field. The value is trimmed of blanks and control characters (Trim).

#include <string>
#include <string_view>
#include <vector>

namespace brz {

// Splits a header line at its first colon into name and trimmed value; false for a line without a colon
// or with nothing before it.
bool SplitHeaderField(std::string_view line, std::string_view& name, std::string& value);
// The trimmed value of the first field Name among lines from index first on (the default skips a request or
// status line); empty when absent.
std::string HeaderValue(const std::vector<std::string>& lines, std::string_view name, size_t first = 1);
// Whether some line from index first on is a field Name.
bool HasHeader(const std::vector<std::string>& lines, std::string_view name, size_t first = 1);
// Whether a comma-separated field value holds the token, ignoring case (items as SplitTrimmed gives them).
bool HeaderListHasToken(std::string_view value, std::string_view token);

}  // namespace brz
