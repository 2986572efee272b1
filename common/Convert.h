#pragma once
// Text-to-number conversions with the runtime's conversion-error messages.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace brz {

// Decimal integer with optional sign, or hexadecimal with a leading '$' or "0x";
// surrounding blanks are not allowed. Raises EConvertError "'<text>' is not a valid integer value".
int32_t StrToInt(std::string_view text);
int64_t StrToInt64(std::string_view text);
// As StrToInt, but returns Default instead of raising.
int32_t StrToIntDef(std::string_view text, int32_t Default);
bool TryStrToInt64(std::string_view text, int64_t& value);

// Appends the decimal form of an integer (no allocation of its own).
template <typename TInteger>
  requires std::is_integral_v<TInteger>
void AppendDecimal(std::string& aOut, TInteger aValue) {
  char digits[24];
  aOut.append(digits, std::to_chars(digits, digits + sizeof digits, aValue).ptr);
}

}  // namespace brz
