#pragma once
// The options of brzmqtt pub, sub and rr, as the well-known MQTT command-line clients spell them,
// read into one value type. The same option table writes the help text and the bash and zsh
// completion scripts.

#include <cstdint>
#include <string>
#include <vector>

#include "common/TLSSwitches.h"

namespace brz {

// "-D COMMAND user-property KEY VALUE" takes four words; the parser reads three, so KEY and VALUE
// are joined by this byte before parsing.
inline constexpr char kUserPropertyJoin = '\x1f';

enum class TOneLineKind : uint8_t { Pub, Sub, RR };

// The TLS switches shared with bench are the base; KeyLog and UseOSCerts are the console's own.
struct TOneLineOptions : TbrzTLSSwitches {
  TOneLineKind Kind = TOneLineKind::Sub;
  // Connection.
  std::string Host = "localhost";
  int Port = 0;  // 0: the scheme's default
  std::string URL;  // -L
  std::string Version = "311";
  std::string ClientId;
  std::string ClientIdPrefix;
  int KeepAlive = 60;
  bool NoCleanSession = false;  // -c
  int64_t SessionExpiry = -1;   // -x; -1: not given
  std::string UserName, Password;
  bool HasUserName = false, HasPassword = false;
  std::string WillTopic, WillPayload;
  int WillQoS = 0;
  bool WillRetain = false;
  std::vector<std::string> Properties;  // -D: command, property, value in threes
  std::string BindAddress;              // -A
  std::string Proxy;
  // TLS beyond the shared switches.
  std::string KeyLog;
  bool UseOSCerts = false;
  // Messages out (pub, rr).
  std::vector<std::string> Topics;  // -t
  std::string Message;
  bool HasMessage = false;
  std::string File;
  bool Lines = false, Stdin = false, Null = false, Retain = false;
  int QoS = 0;
  int Repeat = 1;
  double RepeatDelay = 0;
  std::string ResponseTopic;  // -e
  // Messages in (sub, rr).
  std::vector<std::string> FilterOut;      // -T
  std::vector<std::string> Unsubscribe;    // -U
  bool Verbose = false, NoEOL = false, NoRetained = false, RetainedOnly = false, RemoveRetained = false;
  bool ExitAfterSubscribe = false, NoLocal = false, RetainAsPublished = false;
  int RetainHandling = -1;
  int Count = 0;     // -C
  int Timeout = 0;   // -W seconds
  std::string Format;
  bool HasFormat = false;
  // Ours.
  bool JSON = false, Debug = false, Quiet = false;
  std::vector<std::string> Server;  // --server [IP:]PORT
};

// The outcome of reading the command line: Exit >= 0 means end now with that status (help printed,
// or a usage error already written to standard error).
struct TOneLineParse {
  TOneLineOptions Options;
  int Exit = -1;
};

const char* OneLineName(TOneLineKind aKind);
// aArgs excludes the program name and the command word. Reads the default options file of the
// command first ($XDG_CONFIG_HOME/brzmqtt/<command>), then -o files where they stand.
TOneLineParse ParseOneLine(TOneLineKind aKind, const std::vector<std::string>& aArgs);
// The help text of the command.
std::string OneLineHelp(TOneLineKind aKind);
// A completion script for "bash" or "zsh" covering the three commands.
std::string OneLineCompletion(const std::string& aShell);
// Lines of an options file turned into arguments: "-opt value" per line, '#' starts a comment line.
std::vector<std::string> OptionsFileArgs(const std::string& aText);

}  // namespace brz
