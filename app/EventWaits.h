#pragma once
// Waits of scripts for event lines: a wait counts the printed event lines named Event whose
// "params" hold every member of Match with the same value, until Count lines were seen or the
// time-out passed.
//
// A wait sees what its command caused: every source of commands (the console, each remote
// operator) keeps the lines printed since its previous command was taken (or its previous wait
// ended), and its next wait counts those first. So a wait never misses a line that came before
// the wait itself was read.
//
// Thread-safety: Offer and Notify may run on any thread; one thread blocks in Block.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brz {

class TbrzEventWait {
 public:
  // One member of the match: the name, whether its value is a string, and its text (unescaped
  // for strings, as written for other kinds).
  struct TMatch {
    std::string Name;
    bool IsString = false;
    std::string Text;
  };

  // aTimeout zero or negative waits without limit.
  TbrzEventWait(std::string aEvent, int aCount, std::chrono::milliseconds aTimeout, std::vector<TMatch> aMatch);

  // Counts aLine when it matches.
  void Offer(const std::string& aLine);
  // Blocks until Count lines matched (true) or the time-out passed or the wait was cancelled (false).
  bool Block();
  // Whether it looks at members of the line, not only at its event name.
  bool MatchesMembers() const { return !FMatch.empty(); }
  void Cancel();
  int Seen() const;
  int Count() const { return FCount; }
  // Count lines matched.
  bool Done() const;

 private:
  bool Matches(const std::string& aLine) const;

  std::string FEvent;
  int FCount;
  std::chrono::milliseconds FTimeout;
  std::vector<TMatch> FMatch;
  mutable std::mutex FLock;  // guards FSeen
  std::condition_variable FChanged;
  int FSeen = 0;
  bool FCancelled = false;  // guarded by FLock
};

using TbrzEventWaitPtr = std::shared_ptr<TbrzEventWait>;

// One source of commands: the lines its next wait may count, and its wait running now.
class TbrzSourceLines {
 public:
  // Bounds on the lines kept for a source's next wait; beyond them the lines are not kept (a
  // subscriber that streams for hours after its last command keeps nothing).
  static constexpr size_t kMaxLines = 10000;
  static constexpr size_t kMaxBytes = 4 * 1024 * 1024;

  // A command other than a wait was taken: what came before it is no longer news. Returns whether
  // the source listens again after it had stopped.
  bool Restart();
  // A printed line: counted by the wait running now, else kept for the next one. Returns whether
  // the source still listens (a wait runs or the record has room).
  bool Offer(const std::string& aLine);
  // The wait starts: it counts the lines kept, then the lines printed from now on.
  void BeginWait(const TbrzEventWaitPtr& aWait);
  // The wait ended: lines from now on are kept for the next wait.
  void EndWait(const TbrzEventWaitPtr& aWait);
  void CancelWait();
  bool Listening() const;
  // See TbrzEventWaits::NeedWholeLine.
  bool NeedWholeLine(const std::function<size_t()>& aLineSize) const;

 private:
  // Drops the lines kept; a buffer grown by a burst is given back.
  void ClearLines();

  mutable std::mutex FLock;  // guards every member
  // The lines kept, one after another, and where each ends: a line kept costs no allocation of
  // its own, and the buffer is reused from one command to the next.
  std::string FText;
  std::vector<size_t> FEnds;
  bool FFull = false;
  bool FRestarted = false;  // the first Restart makes a new source listen
  TbrzEventWaitPtr FWait;
};

using TbrzSourceLinesPtr = std::shared_ptr<TbrzSourceLines>;

// Every source of commands, keyed by an identity of its own (the console: null; an operator: its
// connection).
class TbrzEventWaits {
 public:
  // The source, created on first use.
  TbrzSourceLinesPtr Source(const void* aKey);
  void RemoveSource(const void* aKey);
  // Some source keeps lines or waits: printed lines must be offered.
  bool Active() const { return FListening.load() != 0; }
  // Offers a printed line to every source; costs nothing while none listens.
  void Notify(const std::string& aLine);
  // A source began or stopped listening (a command was taken, a wait began or ended).
  void Refresh();
  // Whether a printed line of about aLineSize() bytes must be offered whole: a wait running now
  // looks at its members, or a source would keep it for its next wait. Otherwise its head, which
  // names the event, is enough. aLineSize runs only when a source asks (it may read a big payload).
  bool NeedWholeLine(const std::function<size_t()>& aLineSize);
  // Ends every wait running now (the program is ending).
  void CancelAll();

 private:
  std::atomic<int> FListening{0};
  std::mutex FLock;  // guards FSources
  std::map<const void*, TbrzSourceLinesPtr> FSources;
};

}  // namespace brz
