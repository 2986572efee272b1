#pragma once
// Short commands typed at the terminal (`pub -t a/b -m hi -q 1`, `sub -t 'a/#'`, `con mqtt://host`,
// ...) and the JSON command lines each stands for. Pure: a typed line in, command lines or a text
// out; the terminal feeds the lines to the console as if they had been typed as JSON.

#include <string>
#include <string_view>
#include <vector>

namespace brz {

struct TbrzShortCommand {
  enum class TKind : unsigned char {
    NotShort,  // not a short command: the line goes to the console as typed (JSON, EXIT, ...)
    Commands,  // Lines holds the JSON command lines, in order
    Text,      // Text is printed for the person typing (help, or what is wrong with the line)
  };
  TKind Kind = TKind::NotShort;
  std::vector<std::string> Lines;
  std::string Text;
  bool Error = false;  // Text says what is wrong with the line
};

// The line's words as a shell splits them: blanks separate, '...' is literal, "..." and a
// backslash escape. False (and aError) for an unterminated quote.
bool SplitShortWords(std::string_view aLine, std::vector<std::string>& aWords, std::string& aError);

// What a typed line stands for. Lines that start with '{' and the keywords EXIT are NotShort.
TbrzShortCommand TranslateShortCommand(std::string_view aLine);

// The names of the short commands, and the options one of them takes (empty for an unknown name).
const std::vector<std::string>& ShortCommandNames();
std::vector<std::string> ShortCommandOptions(std::string_view aCommand);
// Whether the option of aCommand takes a topic as its value (completion offers topics there).
bool ShortOptionTakesTopic(std::string_view aCommand, std::string_view aOption);

}  // namespace brz
