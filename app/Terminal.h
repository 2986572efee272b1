#pragma once
// The interactive terminal: when standard input and output are both a terminal, lines are read
// with line editing, history kept across runs, completion and short commands, behind a prompt
// that tells the connection state. One terminal thread owns the screen: it waits on standard input
// and on a wake-up pipe, and every console line (standard output and error) is handed to it, so an
// event line is printed above the prompt and the line being typed is drawn again, never torn.
// The main thread takes the typed command lines with ReadLine. Piped use never starts it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/TerminalState.h"

struct editline;
struct history;

namespace brz {

class TbrzTerminal;

// Gives the terminal back the modes it had before line editing started (nothing when it never
// started). Async-signal-safe: for ends that skip the terminal's close (a signal, a failure).
void RestoreTerminalModes();

// Closes the terminal when the handle goes; the object itself lives to the process end, as console
// writers may still hand it lines while the process ends.
struct TbrzTerminalCloser {
  void operator()(TbrzTerminal* aTerminal) const;
};
using TbrzTerminalHandle = std::unique_ptr<TbrzTerminal, TbrzTerminalCloser>;

class TbrzTerminal {
 public:
  // Starts the terminal when standard input and output are terminals (and TERM is not dumb) and
  // output is not JSON-only; empty otherwise. From then on console lines go through it.
  static TbrzTerminalHandle Start(bool aJSONOnly);
  ~TbrzTerminal();
  TbrzTerminal(const TbrzTerminal&) = delete;
  TbrzTerminal& operator=(const TbrzTerminal&) = delete;

  // The next command line to run, waiting for it; false at the end of input (Ctrl-D, or Ctrl-C
  // on an empty line).
  bool ReadLine(std::string& aLine);
  // Ends line editing and gives the terminal back its modes; later lines are written plainly.
  void Close();
  // The input ends as at Ctrl-D (SIGINT or SIGTERM from outside): ReadLine returns what was typed
  // before, then false.
  void EndInput();

  // Console bytes (whole lines) for the screen; returns 0 once they are written, or the errno of
  // the failure. Called by the console writers' threads, never by the terminal thread.
  int Write(std::string_view aBytes, bool aError);

  // Where the history is kept: $XDG_STATE_HOME/brzmqtt/history, else ~/.local/state/brzmqtt/history
  // ("" when neither is known).
  static std::string HistoryPath();
  static constexpr int kHistorySize = 1000;

 private:
  TbrzTerminal();
  void Open();
  void Run();
  // The line typed, as the user entered it.
  void HandleLine(const std::string& aLine);
  void Queue(const std::string& aCommand);
  // Prints console bytes above the edit line (or plainly when it is not shown) and draws it again.
  void PrintAbove(std::string_view aBytes, bool aError);
  void PrintPending();
  void Wake();
  // Waits for a key or for console lines (printed meanwhile); the read function of the editor.
  int ReadChar(wchar_t* aChar);
  unsigned char Complete();
  unsigned char Interrupt();
  unsigned char Suspend();
  void UpdatePrompt();
  std::string EraseEditLine();
  void Finish();
  void SaveHistory();

  static int ReadCharThunk(editline* aEdit, wchar_t* aChar);
  static unsigned char CompleteThunk(editline* aEdit, int aKey);
  static unsigned char InterruptThunk(editline* aEdit, int aKey);
  static unsigned char SuspendThunk(editline* aEdit, int aKey);
  static const char* PromptThunk(editline* aEdit);

  // Terminal thread only.
  editline* FEdit = nullptr;
  history* FHistory = nullptr;
  std::string FHistoryPath;
  TbrzTerminalState FState;
  std::string FPrompt;       // with colour, between the editor's ignore marks
  size_t FPromptWidth = 0;   // columns the prompt takes
  bool FEditing = false;     // the prompt and edit line are on the screen
  bool FInputGone = false;   // standard input ended or failed
  bool FColour = true;
  int FColumns = 80;

  int FWake[2] = {-1, -1};   // wake-up pipe: console lines pending, or stop

  std::mutex FLinesLock;     // guards FLines, FInputEnded
  std::condition_variable FLinesReady;
  std::deque<std::string> FLines;
  bool FInputEnded = false;

  std::mutex FOutLock;       // guards the fields below
  std::condition_variable FOutDone;
  struct TPending {
    std::string Bytes;
    bool Error;
  };
  std::deque<TPending> FOut;
  uint64_t FQueued = 0;      // tickets handed out
  uint64_t FPrinted = 0;     // tickets printed
  bool FActive = false;      // the terminal thread prints; else writers write themselves
  bool FStopping = false;
  int FError = 0;
  std::mutex FPlainLock;     // whole writes once the terminal thread has ended

  std::thread FThread;       // started last
};

}  // namespace brz
