#pragma once
// The two JSON string escapes: the ASCII one of documents with EscapeStrings set, and the minimal
// one of event lines, which keeps text as UTF-8.

#include <string>
#include <string_view>

namespace brz {

// Backspace, tab, line feed, form feed and carriage return become \b \t \n \f \r; '"', '/' and
// '\' get a backslash; other control codes and every character from U+0080 up become \u plus four
// upper-case hex digits per UTF-16 code unit (surrogate pairs above U+FFFF). Invalid UTF-8 bytes
// are read as U+FFFD, so the result is always plain ASCII.
std::string JSONEscapeASCII(std::string_view text);

// Only what a JSON string cannot hold raw: '"' and '\' get a backslash; backspace, tab, line feed,
// form feed and carriage return become \b \t \n \f \r; other control codes and DEL become \u00XX
// (upper-case hex). Every other byte, UTF-8 included, is kept as it is.
std::string JSONEscapeUTF8(std::string_view text);
// The same, appended to out.
void AppendJSONEscapeUTF8(std::string& out, std::string_view text);
// The length of JSONEscapeUTF8(text), without building it (room for a big payload's line at once).
size_t JSONEscapedSizeUTF8(std::string_view text);
// JSONEscapeUTF8 of the bytes' UTF-8 reading, where each ill-formed part (its maximal valid prefix,
// at least one byte) reads as U+FFFD, made in one pass with no text between: written at out, which
// has room for six bytes per byte. Returns the length written.
size_t JSONEscapeLossyUTF8(char* out, std::string_view bytes);

}  // namespace brz

namespace brz {

// The text a JSON string literal stands for: \" \\ \/ \b \f \n \r \t and \uXXXX (surrogate pairs
// joined) decoded to UTF-8. An escape that is not valid JSON is kept as written; a lone surrogate
// becomes U+FFFD.
std::string JSONUnescape(std::string_view text);
// The same, decoded where the text lies (the result is never longer).
void JSONUnescapeInPlace(std::string& text);

}  // namespace brz
