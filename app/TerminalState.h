#pragma once
// What the interactive terminal knows of the session, learnt from the command lines it sends and
// the event lines it prints: the prompt (connection state, MQTT version, subscriptions), the
// topics seen so far (for completion) and the colour of each line. Pure; used by the terminal
// thread only.

#include <cstddef>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brz {

class TbrzTerminalState {
 public:
  // A JSON command line about to go to the console.
  void NoteCommand(std::string_view aLine);
  // A line the console printed (standard output).
  void NoteOutput(std::string_view aLine);

  // The prompt text, without colour.
  std::string Prompt() const;
  // Topics seen in publish events and named by commands, sorted.
  const std::set<std::string>& Topics() const { return FTopics; }
  size_t Subscriptions() const { return FSubscribed.size(); }
  // "5.0" or "3.1.1": the version the next connection speaks.
  const std::string& Version() const { return FVersion; }

  static constexpr size_t kMaxTopics = 2000;

 private:
  enum class TConnection : unsigned char { NotConnected, Connecting, Connected };
  void NoteTopic(const std::string& aTopic);

  TConnection FConnection = TConnection::NotConnected;
  std::string FURL;
  std::string FVersion = "3.1.1";
  std::set<std::string> FTopics;
  std::set<std::string> FSubscribed;
  // Filters sent in subscribe / unsubscribe commands, one per acknowledgement line to come.
  std::deque<std::string> FPendingSubscribe;
  std::deque<std::string> FPendingUnsubscribe;
};

// The ANSI colour sequence for a console line ("" for none), by event kind: connections, publishes,
// acknowledgements, errors (and refusals).
std::string_view LineColour(std::string_view aLine);
inline constexpr const char* kColourReset = "\x1b[0m";
inline constexpr const char* kColourError = "\x1b[31m";

// Completion at the terminal: the word that ends at aCursor and what may replace it.
struct TbrzCompletion {
  size_t WordStart = 0;  // the replaced word is aLine[WordStart, aCursor)
  std::vector<std::string> Candidates;  // sorted, each starting with the word
  bool JSON = false;  // inside a {...} line: no blank is added after a unique match
};
TbrzCompletion CompleteTerminalLine(std::string_view aLine, size_t aCursor, const std::set<std::string>& aTopics);
// The longest common start of the candidates.
std::string CommonPrefix(const std::vector<std::string>& aCandidates);

// A JSON string member's value in an event line ("" when absent); JSON escapes are decoded.
std::string EventMember(std::string_view aLine, std::string_view aName);

}  // namespace brz
