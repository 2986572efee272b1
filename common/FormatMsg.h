#pragma once
// printf-style formatting of the layers' message constants.

#include <cstdio>
#include <string>

namespace brz {

template <typename... Args>
std::string FormatMsg(const char* format, Args... args) {
  int n = std::snprintf(nullptr, 0, format, args...);
  if (n <= 0) return format;
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, args...);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace brz
