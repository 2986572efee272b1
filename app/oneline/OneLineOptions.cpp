/*
 * Turns the words of a pub, sub or rr command into TOneLineOptions with CLI11, and also produces
 * the help text and the bash or zsh completion scripts. AddOptions is the one option table:
 * ParseOneLine, OneLineHelp and CompletionOptions each build a fresh CLI::App from it.
 * ParseOneLine puts the user's default options file first, splices in -o files, joins each
 * user-property pair, parses, and records which value options were present. Help sets exit 0,
 * errors print to standard error and set 1, and success leaves Exit negative.
 */
#include "app/oneline/OneLineOptions.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/oneline/OneLineMessages.h"
#include "common/TLSSwitches.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {

namespace {

// One table builds the parser, the help text and the completions.
void AddOptions(CLI::App& app, TOneLineKind kind, TOneLineOptions& o) {
  // Some options exist only for some commands, and the same short name can differ: -t takes one
  // value for pub and rr but repeats for sub.
  const bool pub = kind == TOneLineKind::Pub, sub = kind == TOneLineKind::Sub, rr = kind == TOneLineKind::RR;
  app.set_help_flag("--help", "print this text and end");
  // Takes the last value by default, so an option given on the command line overrides one from the
  // default options file placed before it.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Connection.
  app.add_option("-h,--host", o.Host, "broker host (default localhost)")->group("Connection");
  app.add_option("-p,--port", o.Port, "broker port (default 1883, 8883 with TLS)")->group("Connection");
  app.add_option("-L,--url", o.URL, "mqtt[s]://[user[:pass]@]host[:port]/topic, or ws:// and wss://")
      ->group("Connection");
  app.add_option("-V,--protocol-version", o.Version, "MQTT version: 5, 311, mqttv5 or mqttv311")->group("Connection");
  app.add_option("-i,--id", o.ClientId, "client identifier")->group("Connection");
  app.add_option("-I,--id-prefix", o.ClientIdPrefix, "client identifier prefix (the process id follows)")
      ->group("Connection");
  app.add_option("-k,--keepalive", o.KeepAlive, "keep-alive seconds (default 60, 0 off)")->group("Connection");
  app.add_flag("-c,--disable-clean-session", o.NoCleanSession, "keep the session (needs -i)")->group("Connection");
  app.add_option("-x,--session-expiry-interval", o.SessionExpiry, "session expiry seconds (MQTT 5)")
      ->group("Connection");
  app.add_option("-u,--username", o.UserName, "user name")->group("Connection");
  app.add_option("-P,--pw", o.Password, "password")->group("Connection");
  app.add_option("--will-topic", o.WillTopic, "topic of the last will")->group("Connection");
  app.add_option("--will-payload", o.WillPayload, "payload of the last will")->group("Connection");
  app.add_option("--will-qos", o.WillQoS, "QoS of the last will")->check(CLI::Range(0, 2))->group("Connection");
  app.add_flag("--will-retain", o.WillRetain, "retain the last will")->group("Connection");
  // Takes exactly three words each time and keeps every occurrence. ParseOneLine has already
  // folded a user property's name and value into one word so that the count stays three.
  app.add_option("-D,--property", o.Properties, "MQTT 5 property: COMMAND NAME VALUE")
      ->expected(3)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->group("Connection");
  app.add_option("-A", o.BindAddress, "bind the connection to this local address")->group("Connection");
  app.add_option("--proxy", o.Proxy, "proxy URL: socks5://[user[:pass]@]host[:port], http://, socks4://")
      ->group("Connection");
  // Read before parsing (ExpandOptionsFiles); listed here for the help text and completions.
  static std::string optionsFile;
  // The variable only gives the option somewhere to store a value. Every -o is removed by
  // ExpandOptionsFiles before CLI11 sees the words, and the static keeps the storage alive beyond
  // this call.
  app.add_option("-o,--options-file", optionsFile, "read further options from FILE, one per line")->group("Connection");
  // TLS.
  AddTLSSwitches(app, o, &o.UseOSCerts, &o.KeyLog);
  // Messages.
  if (pub || rr) {
    app.add_option("-t,--topic", o.Topics, "topic to publish to")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->group("Message");
    app.add_option("-m,--message", o.Message, "payload")->group("Message");
    app.add_option("-f,--file", o.File, "send the whole file as the payload")->group("Message");
    app.add_flag("-s,--stdin-file", o.Stdin, "send the whole standard input as the payload")->group("Message");
    app.add_flag("-n,--null-message", o.Null, "send an empty payload")->group("Message");
    app.add_option("-q,--qos", o.QoS, "QoS 0, 1 or 2")->check(CLI::Range(0, 2))->group("Message");
  }
  if (pub) {
    app.add_flag("-l,--stdin-line", o.Lines, "send each line of standard input as a message")->group("Message");
    app.add_flag("-r,--retain", o.Retain, "retain the message")->group("Message");
    app.add_option("--repeat", o.Repeat, "publish the message N times")->check(CLI::PositiveNumber)->group("Message");
    app.add_option("--repeat-delay", o.RepeatDelay, "seconds between repeats")->check(CLI::NonNegativeNumber)
        ->group("Message");
  }
  if (rr) app.add_option("-e,--response-topic", o.ResponseTopic, "topic the reply comes on")->group("Message");
  if (sub) {
    app.add_option("-t,--topic", o.Topics, "topic filter to subscribe to (repeatable)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->group("Subscription");
    app.add_option("-T,--filter-out", o.FilterOut, "do not print topics matching this filter (repeatable)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->group("Subscription");
    app.add_option("-U,--unsubscribe", o.Unsubscribe, "unsubscribe from this filter (repeatable)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->group("Subscription");
    app.add_option("-q,--qos", o.QoS, "QoS 0, 1 or 2")->check(CLI::Range(0, 2))->group("Subscription");
    app.add_flag("-R,--no-stale", o.NoRetained, "do not print retained messages")->group("Subscription");
    app.add_flag("--retained-only", o.RetainedOnly, "print retained messages only, end at the first live one")
        ->group("Subscription");
    app.add_flag("--remove-retained", o.RemoveRetained, "clear every retained message received")->group("Subscription");
    app.add_flag("-E", o.ExitAfterSubscribe, "end once subscribed")->group("Subscription");
    app.add_flag("--nl", o.NoLocal, "no local (MQTT 5)")->group("Subscription");
    app.add_flag("--rap", o.RetainAsPublished, "retain as published (MQTT 5)")->group("Subscription");
    app.add_option("--rh", o.RetainHandling, "retain handling 0, 1 or 2 (MQTT 5)")->check(CLI::Range(0, 2))
        ->group("Subscription");
  }
  if (sub || rr) {
    app.add_option("-C,--count", o.Count, "end after N messages")->check(CLI::PositiveNumber)->group("Output");
    app.add_flag("-v,--verbose", o.Verbose, "print the topic before the payload")->group("Output");
    app.add_flag("-N", o.NoEOL, "no line end after each message")->group("Output");
    app.add_option("-F", o.Format, "output format (%t topic, %p payload, ...; see brzmqtt(1))")->group("Output");
  }
  app.add_option("-W,--timeout", o.Timeout, "end after SECONDS, with status 27 when nothing completed")
      ->check(CLI::PositiveNumber)
      ->group("Output");
  app.add_flag("--quiet", o.Quiet, "no error messages")->group("Output");
  app.add_flag("--json", o.JSON, "print the event lines of the command language instead")->group("Output");
  app.add_flag("-d,--debug", o.Debug, "print every event line on standard error")->group("Output");
  // expected(0, 1) lets --server stand alone without an address.
  app.add_option("--server", o.Server, "also listen for remote operators on [IP:]PORT")->expected(0, 1)->group("Output");
}

// aOK reports only whether the file opened. The stream is read whole in binary, so line ends and
// bytes are kept as they are.
std::string ReadFile(const std::string& aPath, bool& aOK) {
  std::ifstream in(aPath, std::ios::binary);
  aOK = static_cast<bool>(in);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// XDG_CONFIG_HOME is used when it is set and non-empty, otherwise HOME with .config appended; with
// neither, no default file is read. For example, HOME=/home/u gives /home/u/.config/brzmqtt/sub
// for sub.
std::string DefaultOptionsFile(TOneLineKind aKind) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string dir;
  if (xdg && *xdg) dir = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home) dir = std::string(home) + "/.config";
  else return {};
  return dir + "/brzmqtt/" + OneLineName(aKind);
}

// -o FILE (and --options-file) replaced by the file's options, where they stand.
bool ExpandOptionsFiles(std::vector<std::string>& aArgs) {
  for (size_t i = 0; i < aArgs.size(); ++i) {
    if (aArgs[i] != "-o" && aArgs[i] != "--options-file") continue;
    if (i + 1 >= aArgs.size()) return true;  // CLI11 reports the missing value
    bool ok = false;
    const std::string text = ReadFile(aArgs[i + 1], ok);
    if (!ok) {
      std::cerr << FormatMsg(msg::kOneLineError, FormatMsg(msg::kOneLineOptionsFile, aArgs[i + 1].c_str(),
                                                           std::strerror(errno)).c_str())
                << "\n";
      return false;
    }
    const std::vector<std::string> more = OptionsFileArgs(text);
    // The -o word and its path are replaced in place by the file's words, so the options keep
    // their position and the take-last order still holds.
    aArgs.erase(aArgs.begin() + static_cast<std::ptrdiff_t>(i), aArgs.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    aArgs.insert(aArgs.begin() + static_cast<std::ptrdiff_t>(i), more.begin(), more.end());
    // An -o inside an options file is not followed, so no loop can arise.
    i += more.size();
    --i;
  }
  return true;
}

}  // namespace

// Used for the default options file name, the CLI11 app names and the usage hint.
const char* OneLineName(TOneLineKind aKind) {
  switch (aKind) {
    case TOneLineKind::Pub: return "pub";
    case TOneLineKind::Sub: return "sub";
    case TOneLineKind::RR: return "rr";
  }
  return "";
}

// Each line gives at most two words: the option, then the rest of the line as its value, with
// inner and trailing spaces kept. Blank lines and lines starting with '#' are skipped, and the CR
// of CRLF endings is dropped. For example, "  -t  a b " yields "-t" and "a b ".
std::vector<std::string> OptionsFileArgs(const std::string& aText) {
  std::vector<std::string> args;
  std::istringstream in(aText);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const size_t end = line.find_first_of(" \t", start);
    args.push_back(line.substr(start, end - start));
    if (end == std::string::npos) continue;
    const size_t value = line.find_first_not_of(" \t", end);
    if (value != std::string::npos) args.push_back(line.substr(value));
  }
  return args;
}

TOneLineParse ParseOneLine(TOneLineKind aKind, const std::vector<std::string>& aArgs) {
  TOneLineParse result;
  result.Options.Kind = aKind;
  // Sets MQTT 5 for rr before parsing, so a -V option still overrides it.
  if (aKind == TOneLineKind::RR) result.Options.Version = "5";
  std::vector<std::string> args;
  if (const std::string path = DefaultOptionsFile(aKind); !path.empty()) {
    bool ok = false;
    const std::string text = ReadFile(path, ok);
    if (ok) args = OptionsFileArgs(text);
  }
  args.insert(args.end(), aArgs.begin(), aArgs.end());
  if (!ExpandOptionsFiles(args)) {
    result.Exit = 1;
    return result;
  }
  // Joins the NAME and VALUE of '-D CMD user-property NAME VALUE' with kUserPropertyJoin, because
  // -D expects exactly three words. The bound i + 4 < size makes sure the value word exists.
  for (size_t i = 0; i + 4 < args.size(); ++i) {
    if ((args[i] == "-D" || args[i] == "--property") && args[i + 2] == "user-property") {
      args[i + 3] += kUserPropertyJoin + args[i + 4];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i) + 4);
    }
  }
  CLI::App app(std::string("brzmqtt ") + OneLineName(aKind), std::string("brzmqtt ") + OneLineName(aKind));
  AddOptions(app, aKind, result.Options);
  // CLI11's parse for a vector consumes the words from the back, so they are reversed in order to
  // be read in their given order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << OneLineHelp(aKind);
    result.Exit = 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << FormatMsg(msg::kOneLineError, e.what()) << "\n\n"
              << FormatMsg(msg::kOneLineUsageHint, OneLineName(aKind)) << "\n";
    result.Exit = 1;
  }
  if (result.Exit >= 0) return result;
  // count() tells whether an option appeared at all, so an empty -m "" still counts as a given
  // message.
  const auto given = [&app](const char* aName) {
    const CLI::Option* option = app.get_option_no_throw(aName);
    return option && option->count() > 0;
  };
  result.Options.HasMessage = given("-m");
  result.Options.HasUserName = given("-u");
  result.Options.HasPassword = given("-P");
  result.Options.HasFormat = given("-F");
  // A bare --server leaves the list empty, so an empty entry is stored to mark it as requested.
  if (given("--server") && result.Options.Server.empty()) result.Options.Server.push_back("");
  return result;
}

// Builds a throwaway option set only so that CLI11 can render the help; the title also says what
// the command does.
std::string OneLineHelp(TOneLineKind aKind) {
  TOneLineOptions scratch;
  CLI::App app(std::string("brzmqtt ") + OneLineName(aKind) + ": " +
                   (aKind == TOneLineKind::Pub   ? "publish one message, a file, or a message per input line"
                    : aKind == TOneLineKind::Sub ? "subscribe and print the messages received"
                                                 : "publish a request and print the reply"),
               std::string("brzmqtt ") + OneLineName(aKind));
  AddOptions(app, aKind, scratch);
  return app.help();
}

namespace {

// One option as the completion scripts see it; File makes its value complete as a file name.
struct TCompletionOption {
  std::string Names;  // space separated
  std::string Description;
  bool TakesValue = false;
  bool File = false;
};

std::vector<TCompletionOption> CompletionOptions(TOneLineKind aKind) {
  TOneLineOptions scratch;
  CLI::App app;
  AddOptions(app, aKind, scratch);
  std::vector<TCompletionOption> list;
  for (const CLI::Option* option : app.get_options()) {
    TCompletionOption item;
    for (const std::string& s : option->get_snames()) item.Names += (item.Names.empty() ? "-" : " -") + s;
    for (const std::string& l : option->get_lnames()) item.Names += (item.Names.empty() ? "--" : " --") + l;
    item.Description = option->get_description();
    // Flags fail this test, so only options that take a value stop word completion after them.
    item.TakesValue = option->get_type_size_max() > 0 && option->get_expected_max() > 0;
    // The first long name decides whether the value is a file. Options with only short names, such
    // as -A, use the first short name instead.
    const std::string& first = option->get_lnames().empty() ? option->get_snames().front() : option->get_lnames().front();
    item.File = first == "cafile" || first == "cert" || first == "key" || first == "file" || first == "options-file" ||
                first == "tls-keylog" || first == "capath";
    list.push_back(std::move(item));
  }
  return list;
}

// Makes a description fit inside a single-quoted _arguments spec. A quote closes, escapes and
// reopens the string, and '[', ']' and ':' are backslashed because they separate the parts of the
// spec.
std::string ZshQuote(const std::string& aText) {
  std::string out;
  for (char c : aText) {
    if (c == '\'') out += "'\\''";
    else if (c == '[' || c == ']' || c == ':') out += std::string("\\") + c;
    else out += c;
  }
  return out;
}

}  // namespace

// Produces one case branch per command for bash or zsh; for any other shell the result is empty.
std::string OneLineCompletion(const std::string& aShell) {
  const TOneLineKind kinds[] = {TOneLineKind::Pub, TOneLineKind::Sub, TOneLineKind::RR};
  std::ostringstream out;
  if (aShell == "bash") {
    out << "# bash completion for brzmqtt pub, sub and rr (generated from the option table)\n"
        << "_brzmqtt() {\n"
        << "  local cur prev words\n"
        << "  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
        << "  prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        << "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
        << "    COMPREPLY=($(compgen -W \"pub sub rr --help --version -server -json -details -timestamps -errors "
           "-drain\" -- \"$cur\"))\n"
        << "    return\n"
        << "  fi\n"
        << "  local opts files values\n"
        << "  case \"${COMP_WORDS[1]}\" in\n";
    for (const TOneLineKind kind : kinds) {
      std::string all, files, values;
      for (const TCompletionOption& o : CompletionOptions(kind)) {
        all += (all.empty() ? "" : " ") + o.Names;
        // Options that take a value form a '|' case pattern that completes nothing. File options
        // form another pattern printed first, so they complete file names.
        if (o.TakesValue) values += (values.empty() ? "" : "|") + [&] {
          std::string alt = o.Names;
          for (char& c : alt) if (c == ' ') c = '|';
          return alt;
        }();
        if (o.File) {
          std::string alt = o.Names;
          for (char& c : alt) if (c == ' ') c = '|';
          files += (files.empty() ? "" : "|") + alt;
        }
      }
      out << "    " << OneLineName(kind) << ")\n"
          << "      case \"$prev\" in\n";
      if (!files.empty()) out << "        " << files << ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
      out << "        " << values << ") return ;;\n"
          << "      esac\n"
          << "      COMPREPLY=($(compgen -W \"" << all << "\" -- \"$cur\")) ;;\n";
    }
    out << "  esac\n"
        << "}\n"
        << "complete -F _brzmqtt brzmqtt\n";
    return out.str();
  }
  if (aShell == "zsh") {
    out << "#compdef brzmqtt\n"
        << "# zsh completion for brzmqtt pub, sub and rr (generated from the option table)\n"
        << "_brzmqtt() {\n"
        << "  if (( CURRENT == 2 )); then\n"
        << "    _values 'command' 'pub[publish a message]' 'sub[subscribe and print messages]' "
           "'rr[request and response]'\n"
        << "    return\n"
        << "  fi\n"
        << "  case $words[2] in\n";
    for (const TOneLineKind kind : kinds) {
      out << "    " << OneLineName(kind) << ")\n"
          << "      _arguments -s \\\n";
      for (const TCompletionOption& o : CompletionOptions(kind)) {
        std::istringstream names(o.Names);
        std::string name;
        // Each name of an option gets its own spec, with '*' so the option may repeat.
        while (names >> name) {
          out << "        '*" << name << "[" << ZshQuote(o.Description) << "]";
          if (o.TakesValue) out << ":value:" << (o.File ? "_files" : " ");
          out << "' \\\n";
        }
      }
      out << "        && return ;;\n";
    }
    out << "  esac\n"
        << "}\n"
        << "_brzmqtt \"$@\"\n";
    return out.str();
  }
  return {};
}

}  // namespace brz
