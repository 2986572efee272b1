#pragma once
// Command-line switches: '-', '--' or '/' prefix, names compared ignoring letter case.

#include <string>
#include <vector>

namespace brz {

class TbrzCommandLine {
 public:
  TbrzCommandLine() = default;
  // argv[0] is the program and is never a switch.
  TbrzCommandLine(int argc, const char* const* argv);
  explicit TbrzCommandLine(std::vector<std::string> args) : FArgs(std::move(args)) {}

  // The whole argument after the prefix equals Name.
  bool HasSwitch(const std::string& Name) const;
  // The argument starts with Name after the prefix; its value is appended (one ':' skipped) or is
  // the next argument unless that is missing, empty or another switch. First match wins. With
  // aPathValue the next argument may begin with '/' (an absolute file name); only '-' makes it a switch.
  bool FindValueSwitch(const std::string& Name, std::string& Value, bool aPathValue = false) const;
  // The first argument that looks like a switch but is none of the program's (values of value
  // switches aside); empty when every switch is known.
  std::string FirstUnknownSwitch() const;

  const std::vector<std::string>& Args() const { return FArgs; }

 private:
  std::vector<std::string> FArgs;  // without the program name
};

// Whether the first argument names a one-line command (pub, sub, rr), whose options are its own.
bool IsOneLineCommand(const std::string& aFirstArgument);

// Whether aSwitch is an option of mosquitto_pub or mosquitto_sub (-h, -t, --host, ...), which
// the one-line commands take.
bool IsMosquittoOption(const std::string& aSwitch);

}  // namespace brz
