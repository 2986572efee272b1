/*
 * Splits "Name: value" lines at the first colon and finds fields by case-insensitive name, taking
 * the first match from index first on.
 */
#include "common/HttpFields.h"

#include "common/Text.h"

namespace brz {

bool SplitHeaderField(std::string_view line, std::string_view& name, std::string& value) {
  const size_t colon = line.find(':');
  // colon == 0 rejects ": value". A name with trailing blanks is kept as written, so it never
  // matches.
  if (colon == std::string_view::npos || colon == 0) return false;
  name = line.substr(0, colon);
  value = Trim(line.substr(colon + 1));
  return true;
}

std::string HeaderValue(const std::vector<std::string>& lines, std::string_view name, size_t first) {
  std::string_view fieldName;
  std::string value;
  for (size_t i = first; i < lines.size(); ++i)
    if (SplitHeaderField(lines[i], fieldName, value) && SameText(fieldName, name)) return value;
  return {};
}

bool HasHeader(const std::vector<std::string>& lines, std::string_view name, size_t first) {
  std::string_view fieldName;
  std::string value;
  for (size_t i = first; i < lines.size(); ++i)
    if (SplitHeaderField(lines[i], fieldName, value) && SameText(fieldName, name)) return true;
  return false;
}

bool HeaderListHasToken(std::string_view value, std::string_view token) {
  for (const std::string& item : SplitTrimmed(value, ','))
    if (SameText(item, token)) return true;
  return false;
}

}  // namespace brz
