/*
 * Keeps the program's arguments, without the program name, and answers switch queries on them. A
 * flag matches by its whole name. A value switch matches by prefix and takes its value either
 * attached or from the next argument. The unknown-switch scan applies the same value-skipping
 * rule, so a switch's value is never reported as a switch. The file also decides whether the first
 * argument is a one-line command and which option names those commands take.
 */
#include "app/CommandLine.h"

#include "common/Text.h"

namespace brz {

namespace {

// Every switch of the program: the ones that stand alone, and the ones that take a value.
constexpr const char* kFlagSwitches[] = {"server", "json", "details", "timestamps", "errors", "help", "version"};
// Matched by prefix, so both "-maxline=4M" and "-maxline 4M" are recognised.
constexpr const char* kValueSwitches[] = {"server.ip",   "server.port", "server.token", "server.origin", "server.host",
                                          "server.cert", "server.key",  "drain",        "maxline"};
// Value switches whose value may be an absolute file name.
constexpr const char* kPathSwitches[] = {"server.cert", "server.key"};

// '/' starts a switch as well as '-'; this is why file-name values need kPathSwitches.
bool IsSwitchChar(char c) { return c == '-' || c == '/'; }

// The switch name of an argument: what follows "-", "--" or "/"; empty for other arguments.
std::string SwitchName(const std::string& arg) {
  // A lone "-" or "/" is no switch, and neither is "--", whose name comes out empty.
  if (arg.size() < 2 || !IsSwitchChar(arg[0])) return {};
  if (arg[0] == '-' && arg[1] == '-') return arg.substr(2);
  return arg.substr(1);
}

}  // namespace

TbrzCommandLine::TbrzCommandLine(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) FArgs.emplace_back(argv[i]);
}

bool TbrzCommandLine::HasSwitch(const std::string& Name) const {
  for (const auto& arg : FArgs) {
    if (SameText(SwitchName(arg), Name)) return true;
  }
  return false;
}

bool TbrzCommandLine::FindValueSwitch(const std::string& Name, std::string& Value, bool aPathValue) const {
  for (size_t i = 0; i < FArgs.size(); ++i) {
    const std::string name = SwitchName(FArgs[i]);
    if (name.empty() || !TextStartsWith(name, Name)) continue;
    if (name.size() > Name.size()) {
      Value = name.substr(Name.size());
      if (!Value.empty() && (Value[0] == ':' || Value[0] == '=')) Value.erase(0, 1);
      return true;
    }
    Value.clear();
    if (i + 1 < FArgs.size()) {
      const std::string& next = FArgs[i + 1];
      // For a path value, only a leading '-' marks the next argument as another switch.
      if (!next.empty() && (aPathValue ? next[0] != '-' : !IsSwitchChar(next[0]))) Value = next;
    }
    return true;
  }
  return false;
}

std::string TbrzCommandLine::FirstUnknownSwitch() const {
  for (size_t i = 0; i < FArgs.size(); ++i) {
    const std::string name = SwitchName(FArgs[i]);
    if (name.empty()) continue;
    bool known = false;
    // Flags are checked first and need the whole name.
    for (const char* flag : kFlagSwitches) known = known || SameText(name, flag);
    if (known) continue;
    for (const char* valued : kValueSwitches) {
      if (!TextStartsWith(name, valued)) continue;
      known = true;
      // A value attached to the switch leaves nothing to skip.
      if (name.size() > std::char_traits<char>::length(valued)) break;
      // The value is the next argument (which a path may start with '/').
      bool path = false;
      for (const char* p : kPathSwitches) path = path || SameText(name, p);
      if (i + 1 < FArgs.size()) {
        const std::string& next = FArgs[i + 1];
        // Skips the value. For example, "-server.cert /keys/c.pem" consumes the file name, which
        // would otherwise read as the unknown switch "keys/c.pem".
        if (!next.empty() && (path ? next[0] != '-' : !IsSwitchChar(next[0]))) ++i;
      }
      break;
    }
    // The argument is returned as typed, prefix included.
    if (!known) return FArgs[i];
  }
  return {};
}

bool IsOneLineCommand(const std::string& aFirstArgument) {
  // The comparison is exact and case-sensitive.
  return aFirstArgument == "pub" || aFirstArgument == "sub" || aFirstArgument == "rr";
}

bool IsMosquittoOption(const std::string& aSwitch) {
  static constexpr const char* kShort[] = {"-h", "-p", "-t", "-m", "-q", "-u", "-P", "-i", "-k", "-r", "-l", "-n",
                                           "-d", "-v", "-C", "-W", "-f", "-s", "-c", "-N", "-R", "-T", "-U", "-x",
                                           "-L", "-V", "-I", "-A", "-S", "-e", "-F", "-D", "-M", "-E", "-w"};
  static constexpr const char* kLong[] = {"--host", "--port", "--topic", "--message", "--qos", "--username",
                                          "--pw", "--id", "--keepalive", "--retain", "--url", "--cafile",
                                          "--capath", "--cert", "--key", "--insecure", "--will-topic",
                                          "--will-payload", "--will-qos", "--will-retain", "--id-prefix",
                                          "--quiet", "--pretty", "--debug", "--repeat", "--repeat-delay",
                                          "--retained-only", "--remove-retained", "--unsubscribe", "--proxy",
                                          "--tls-version", "--tls-alpn", "--nodelay", "--property", "--help"};
  // Matches exactly, so letter case matters: "-p" and "-P" are separate entries.
  for (const char* option : kShort) {
    if (aSwitch == option) return true;
  }
  for (const char* option : kLong) {
    if (aSwitch == option) return true;
  }
  return false;
}

}  // namespace brz
