/*
 * Checks that a text is exactly one JSON value, with optional surrounding whitespace, without
 * building it. TValidator walks the text with one read position; open objects and arrays are kept
 * as a string of their opening brackets rather than by recursion, so depth is limited only by
 * kMaxJSONDepth. On the first problem it stops and reports the reason and a 1-based column counted
 * in UTF-8 characters.
 */
#include "json/JSONValidate.h"


#include "json/TbrzJSON.h"

namespace brz {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class TValidator {
 public:
  explicit TValidator(std::string_view aText) : FText(aText) {}

  bool Run(TbrzJSONProblem& aProblem) {
    SkipSpace();
    if (!Value()) return Fail(aProblem);
    SkipSpace();
    if (FAt != FText.size()) {
      FWhat = "text after the end of the value";
      return Fail(aProblem);
    }
    return true;
  }

 private:
  // Containers open now: '{' or '['.
  std::string FOpen;  // a string: the usual few levels fit without an allocation

  // A column is counted for each byte that is not a UTF-8 continuation byte: for "é!" with FAt at
  // '!', the two bytes of "é" count once, giving column 2.
  bool Fail(TbrzJSONProblem& aProblem) {
    size_t column = 1;
    for (size_t i = 0; i < FAt && i < FText.size(); ++i) {
      if ((static_cast<unsigned char>(FText[i]) & 0xC0) != 0x80) ++column;
    }
    aProblem.Column = column;
    aProblem.What = FWhat;
    return false;
  }

  bool AtEnd() const { return FAt >= FText.size(); }
  char Peek() const { return AtEnd() ? '\0' : FText[FAt]; }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(FText[FAt])) ++FAt;
  }
  bool Expected(const char* aWhat) {
    FWhat = AtEnd() ? std::string(aWhat) + " expected, the line ended" : std::string(aWhat) + " expected";
    return false;
  }

  // One value; containers are walked with an explicit stack.
  bool Value() {
    // Each pass reads one scalar, or opens one container; it returns once a value completes with
    // no container left open.
    for (;;) {
      SkipSpace();
      const char c = Peek();
      if (c == '{' || c == '[') {
        // Refuses to open beyond kMaxJSONDepth levels, so deep input fails instead of growing the
        // stack without bound.
        if (FOpen.size() >= static_cast<size_t>(kMaxJSONDepth)) {
          FWhat = "nested too deep";
          return false;
        }
        FOpen.push_back(c);
        ++FAt;
        SkipSpace();
        // An empty "{}" or "[]" closes at once and counts as a finished value of its parent.
        if (Peek() == (c == '{' ? '}' : ']')) {
          ++FAt;
          FOpen.pop_back();
          if (!AfterValue()) return false;
          if (FOpen.empty()) return true;
          continue;
        }
        // An object's first member name and colon are read here; the loop then reads its value.
        if (c == '{' && !Member()) return false;
        continue;
      }
      if (!Scalar()) return false;
      if (!AfterValue()) return false;
      if (FOpen.empty()) return true;
    }
  }

  // A member name and its colon; the value follows.
  bool Member() {
    SkipSpace();
    if (Peek() != '"') return Expected("a member name in double quotes");
    if (!String()) return false;
    SkipSpace();
    if (Peek() != ':') return Expected("':' after the member name");
    ++FAt;
    return true;
  }

  // After a value inside containers: ',' and the next item, or the closing brackets. Returns with
  // the next value to read, or with FOpen empty.
  bool AfterValue() {
    for (;;) {
      // Nothing is open: the top value is complete and Value returns.
      if (FOpen.empty()) return true;
      SkipSpace();
      const char open = FOpen.back();
      const char close = open == '{' ? '}' : ']';
      if (Peek() == ',') {
        ++FAt;
        // Inside an object a comma must be followed by a member name and colon before the next
        // value.
        if (open == '{') return Member();
        return true;
      }
      if (Peek() == close) {
        ++FAt;
        FOpen.pop_back();
        // A closing bracket finishes the parent's value too, so the loop goes on to close or
        // separate at the outer level.
        continue;
      }
      return Expected(open == '{' ? "',' or '}'" : "',' or ']'");
    }
  }

  bool Scalar() {
    const char c = Peek();
    if (c == '"') return String();
    if (c == '-' || IsDigit(c)) return Number();
    for (const char* word : {"true", "false", "null"}) {
      // Near the end, substr gives a shorter piece, so a cut-off "tru" matches no word.
      if (FText.substr(FAt, std::char_traits<char>::length(word)) == word) {
        FAt += std::char_traits<char>::length(word);
        return true;
      }
    }
    return Expected("a value (string, number, object, list, true, false or null)");
  }

  bool String() {
    ++FAt;  // the opening quote
    while (!AtEnd()) {
      const auto c = static_cast<unsigned char>(FText[FAt]);
      if (c == '"') {
        ++FAt;
        return true;
      }
      if (c < 0x20) {
        FWhat = "a control character inside a string (escape it)";
        return false;
      }
      if (c == '\\') {
        ++FAt;
        const char e = Peek();
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i) {
            // FAt is on the 'u'; the four digits are at FAt+1 to FAt+4.
            if (FAt + i >= FText.size() || !IsHex(FText[FAt + i])) {
              FWhat = "\\u needs four hex digits";
              return false;
            }
          }
          // Steps over the 'u' and its four hex digits.
          FAt += 5;
          continue;
        }
        if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          ++FAt;
          continue;
        }
        FWhat = "an unknown escape in a string";
        return false;
      }
      // Bytes of other encodings are left to the payload rules (they are kept, as they always were).
      ++FAt;
    }
    FWhat = "the string is not closed";
    return false;
  }

  bool Number() {
    if (Peek() == '-') ++FAt;
    // A leading zero takes no more digits: in "01" the '1' is left over and fails later as text
    // after the value.
    if (Peek() == '0') {
      ++FAt;
    } else if (IsDigit(Peek())) {
      while (IsDigit(Peek())) ++FAt;
    } else {
      return Expected("a digit");
    }
    if (Peek() == '.') {
      ++FAt;
      if (!IsDigit(Peek())) return Expected("a digit after '.'");
      while (IsDigit(Peek())) ++FAt;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++FAt;
      if (Peek() == '+' || Peek() == '-') ++FAt;
      if (!IsDigit(Peek())) return Expected("a digit in the exponent");
      while (IsDigit(Peek())) ++FAt;
    }
    return true;
  }

  std::string_view FText;
  size_t FAt = 0;
  std::string FWhat;
};

}  // namespace

bool ValidateJSON(std::string_view aText, TbrzJSONProblem& aProblem) {
  // Cleared first, so a success reports the default problem values.
  aProblem = TbrzJSONProblem{};
  return TValidator(aText).Run(aProblem);
}

}  // namespace brz
