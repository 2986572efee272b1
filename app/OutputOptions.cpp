// What the program prints beyond the base lines (output, the -details, -timestamps and -errors
// switches) and the scripts' wait for event lines.
#include <cerrno>
#include <cstdlib>

#include "app/AppMessages.h"
#include "app/EventDetails.h"
#include "app/TbrzCommandLog_MQTT.h"
#include "json/JSONEscape.h"

namespace brz {

namespace {

// A wait time-out beyond a day is a mistake rather than an intent.
constexpr double kMaxWaitSeconds = 86400;
// The upper bound on a wait's count argument.
constexpr int64_t kMaxWaitCount = 1000000;

// The JSON members echoed by the output command: the three flags' current values.
std::string OutputEcho(bool aDetails, bool aTimestamps, bool aErrors) {
  return TbrzJSONMembers().Flag("details", aDetails).Flag("timestamps", aTimestamps).Flag("errors", aErrors).Object();
}

}  // namespace

void TbrzCommandLog_MQTT::WriteLog(const std::string& Text) {
  // The time is added to both the console and operator texts before the base class writes them.
  if (FTimestamps.load()) return TbrzCommandLog_WSProtocolClient::WriteLog(WithTime(Text));
  TbrzCommandLog_WSProtocolClient::WriteLog(Text);
}

void TbrzCommandLog_MQTT::WriteLog(const std::string& Text, const std::string& OperatorText) {
  if (FTimestamps.load()) return TbrzCommandLog_WSProtocolClient::WriteLog(WithTime(Text), WithTime(OperatorText));
  TbrzCommandLog_WSProtocolClient::WriteLog(Text, OperatorText);
}

void TbrzCommandLog_MQTT::Initialize(const TbrzCommandLine& CommandLine) {
  // Switches can only turn these on; the output command can turn them off later.
  if (CommandLine.HasSwitch("details")) FDetails.store(true);
  if (CommandLine.HasSwitch("timestamps")) FTimestamps.store(true);
  if (CommandLine.HasSwitch("errors")) SetErrorEvents(true);
  TbrzCommandLog_WSProtocolClient::Initialize(CommandLine);
}

void TbrzCommandLog_MQTT::CommandOutput() {
  Guarded("output", [this] {
    const TbrzCommandArgs args = Args();
    args.RefuseUnknown({"details", "timestamps", "errors", "message", "protocol"});
    // Each flag starts from its current value before its argument is read, and the echo reports
    // the three that result.
    bool details = FDetails.load(), timestamps = FTimestamps.load(), errors = ErrorEvents();
    args.Bool("details", details);
    args.Bool("timestamps", timestamps);
    args.Bool("errors", errors);
    FDetails.store(details);
    FTimestamps.store(timestamps);
    SetErrorEvents(errors);
    WriteLog(EventLine::OutputOptions(OutputEcho(details, timestamps, errors)));
  });
}

void TbrzCommandLog_MQTT::CommandWait() {
  Guarded("wait", [this] {
    const TbrzCommandArgs args = Args();
    args.RefuseUnknown({"event", "count", "timeout", "match", "message", "protocol"});
    std::string event;
    if (!args.String("event", event) || event.empty()) throw TbrzRefusal("event (the event name to wait for) is missing");
    // An unsubscribe wait is refused under MQTT 3.1.1 unless details are on.
    if (event == "unsubscribe" && !MQTT5() && !FDetails.load()) throw TbrzRefusal(msg::kWaitUnsubscribe311);
    int64_t count = 1;
    // The count defaults to 1 and is read within 1..1000000.
    args.Integer("count", 1, kMaxWaitCount, count);
    double seconds = 0;
    if (IbrzObjectJSON timeout = args.Document() ? args.Document()->Node("timeout") : nullptr) {
      const std::string text = timeout->Value();
      char* end = nullptr;
      errno = 0;
      seconds = std::strtod(text.c_str(), &end);
      // strtod must consume the whole text without error; NaN fails !(seconds > 0), so the value
      // must lie in (0, 86400].
      if (timeout->JSONType() != TbrzJSONtype::brzJSONNumber || errno != 0 || end != text.c_str() + text.size() ||
          !(seconds > 0) || seconds > kMaxWaitSeconds)
        throw TbrzRefusal("timeout must be a number of seconds above 0 and at most 86400 (got " + ShownValue(timeout) +
                          ")");
    }
    std::vector<TbrzEventWait::TMatch> match;
    const TbrzCommandArgs members = args.Object("match");
    if (members.Document()) {
      for (int i = 0; i < members.Document()->Count(); ++i) {
        IbrzObjectJSON member = members.Document()->Item(i);
        const bool isString = member->JSONType() == TbrzJSONtype::brzJSONString;
        // Match values must be scalars, since Matches compares them by text.
        if (member->JSONType() == TbrzJSONtype::brzJSONObject || member->JSONType() == TbrzJSONtype::brzJSONList)
          throw TbrzRefusal("match." + member->Name() + " must be a string, number, true, false or null");
        match.push_back({JSONUnescape(member->Name()), isString, isString ? JSONUnescape(member->Value()) : member->Value()});
      }
    }
    // Example: a timeout of 2.5 gives 2500 ms; without a timeout the wait gets 0 ms, which Block
    // treats as no limit.
    const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    // SetPendingWait starts the wait on this command's source, replaying what the source recorded;
    // RunCommand blocks on it after releasing the command lock.
    SetPendingWait(std::make_shared<TbrzEventWait>(event, static_cast<int>(count), timeout, std::move(match)));
  });
}

}  // namespace brz
