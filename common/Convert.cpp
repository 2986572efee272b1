/*
 * Parses signed decimal or hexadecimal ('$' or "0x") integers into int64 in TryStrToInt64. The
 * 64-bit and 32-bit wrappers turn its failures into EConvertError or a default, and the 32-bit
 * ones also reject values outside int32 range.
 */
#include "common/Convert.h"

#include <limits>

#include "common/CommonMessages.h"
#include "common/Exception.h"

namespace brz {

bool TryStrToInt64(std::string_view text, int64_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Empty text, or a bare sign or prefix such as "-", "$" or "0x", is rejected.
  if (i >= text.size()) return false;
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t acc = 0;
  const int64_t min = std::numeric_limits<int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    // Division truncates toward zero, so this is the exact bound keeping acc*base-digit at or
    // above min. With acc -922337203685477580, digit 8 passes (reaching min) and digit 9 fails.
    if (acc < (min + digit) / base) return false;
    acc = acc * base - digit;
  }
  if (!negative) {
    // Only min has no positive counterpart, so "9223372036854775808" fails here while
    // "-9223372036854775808" succeeds.
    if (acc == min) return false;
    acc = -acc;
  }
  value = acc;
  return true;
}

int64_t StrToInt64(std::string_view text) {
  int64_t value = 0;
  if (!TryStrToInt64(text, value))
    throw EConvertError("'" + std::string(text) + std::string(msg::kInvalidIntegerSuffix));
  return value;
}

int32_t StrToInt(std::string_view text) {
  int64_t value = 0;
  if (!TryStrToInt64(text, value) || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max())
    throw EConvertError("'" + std::string(text) + std::string(msg::kInvalidIntegerSuffix));
  return static_cast<int32_t>(value);
}

// Uses the same range test as StrToInt, returning Default where StrToInt throws.
int32_t StrToIntDef(std::string_view text, int32_t Default) {
  int64_t value = 0;
  if (!TryStrToInt64(text, value) || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max())
    return Default;
  return static_cast<int32_t>(value);
}

}  // namespace brz
