// Console driver: banner, command-line switches, then one command per input line.

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/AppMessages.h"
#include "app/CommandLine.h"
#include "app/ConsoleReader.h"
#include "app/ConsoleWriter.h"
#include "app/EndOfInput.h"
#include "app/ExitStatus.h"
#include "app/Terminal.h"
#include "app/TbrzCommandLog_MQTT.h"
#include "app/Usage.h"
#include "app/oneline/OneLineRunner.h"
#include "fleet/TbrzFleetRunner.h"
#include "common/Exception.h"
#include "loop/TbrzLoop.h"
#include "transport/TbrzSocketErrors.h"

namespace {

std::unique_ptr<brz::TbrzCommandLog_MQTT> GProcessor;
// The same, for the stop signals' handler on the loop.
std::atomic<brz::TbrzCommandLog_MQTT*> GSignalProcessor{nullptr};

brz::TbrzCommandLog_MQTT& CommandProcessor() {
  if (!GProcessor) {
    GProcessor = std::make_unique<brz::TbrzCommandLog_MQTT>();
    GSignalProcessor.store(GProcessor.get());
  }
  return *GProcessor;
}

// Set by the stop signals' handler when SIGINT or SIGTERM asks the program to end: the console reader
// then sees the end of its input. While the reading thread sits in read() it is interrupted there.
std::atomic<bool> GStopInput{false};
std::atomic<bool> GInReadInput{false};
pthread_t GInputThread{};
// Sent to the reading thread only; its handler does nothing, the read returns EINTR.
const int kInterruptReadSignal = SIGRTMIN;
constexpr uint64_t kInterruptAgainMs = 20;

extern "C" void OnInterruptRead(int) {}

// At a terminal the input is typed lines: a signal ends those instead.
std::atomic<brz::TbrzTerminal*> GSignalTerminal{nullptr};

// The time EXIT gives the broker to close after DISCONNECT.
constexpr std::chrono::milliseconds kGoodbyeTimeout{900};

// Standard input until a signal asks the program to end: the input then ends as at its end. A plain
// blocking read, so a line costs one system call.
ssize_t ReadInputOrStop(char* aBuffer, size_t aSize) {
  // Nothing a batch of lines left pending waits on input that may not come.
  CommandProcessor().SendHeld();
  for (;;) {
    // Both flags are sequentially consistent: either this sees the stop, or the stop sees the read.
    GInReadInput.store(true);
    if (GStopInput.load()) {
      GInReadInput.store(false);
      return 0;
    }
    const ssize_t n = ::read(0, aBuffer, aSize);
    GInReadInput.store(false);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The signal may land between the reader's look at the stop and its read: it is sent again until
// the reader has left the read.
void InterruptInput(brz::TbrzLoop& aLoop) {
  if (!GInReadInput.load()) return;
  ::pthread_kill(GInputThread, kInterruptReadSignal);
  aLoop.AddTimerIn(kInterruptAgainMs, [&aLoop] { InterruptInput(aLoop); });
}

bool IsKeyword(const std::string& line, const char* keyword) {
  // Commands are far longer than the keywords: most lines are told apart by their length alone.
  if (line.size() != std::char_traits<char>::length(keyword)) return false;
  std::string upper = line;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper == keyword;
}

// Returns the exit status.
int Run(int argc, char** argv) {
  const brz::TbrzCommandLine commandLine(argc, argv);
  // Set before the banner: under -json it goes to standard error too.
  if (commandLine.HasSwitch("json")) brz::SetConsoleJSONOnly(true);
  // At a terminal lines are typed with editing and history; console lines then go through it.
  const brz::TbrzTerminalHandle terminal = brz::TbrzTerminal::Start(commandLine.HasSwitch("json"));
  GSignalTerminal.store(terminal.get());
  for (const char* line : brz::msg::kBanner) brz::ConsoleWriteLine(line);
  brz::TbrzEndOfInput endOfInput(CommandProcessor());
  endOfInput.Initialize(commandLine);
  brz::TbrzConsoleReader input(ReadInputOrStop, brz::MaxLineSwitch(commandLine));
  CommandProcessor().Initialize(commandLine);
  std::string line;
  bool exitCommand = false;
  for (;;) {
    if (terminal) {
      if (!terminal->ReadLine(line)) break;
    } else {
      const brz::TbrzLineResult got = input.ReadLine(line);
      if (got == brz::TbrzLineResult::End) break;
      if (got == brz::TbrzLineResult::TooLong) {
        CommandProcessor().Diagnostic(brz::FormatMsg(brz::msg::kLineTooLong, input.MaxLine()));
        continue;
      }
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (IsKeyword(line, "EXIT")) {
      exitCommand = true;
      break;
    }
    if (IsKeyword(line, "HELP")) {
      CommandProcessor().DoHelp();
    } else if (!terminal && input.LineReady()) {
      // Lines read at once run as a batch: their publishes leave together.
      CommandProcessor().DoJSONBeforeMore(std::move(line));
    } else {
      CommandProcessor().DoJSON(std::move(line));
    }
  }
  CommandProcessor().SendHeld();
  if (terminal) terminal->Close();
  // End of input (and SIGINT, SIGTERM) finishes the work first and says in the status whether it
  // all got done; EXIT does not wait, but still says goodbye, so the broker keeps the will.
  int status = brz::exitstatus::kOK;
  if (exitCommand) endOfInput.Goodbye(kGoodbyeTimeout);
  else status = endOfInput.Finish();
  // Remote operators get the lines already written too, unless one has stopped reading.
  CommandProcessor().FlushOperators(std::chrono::seconds(2));
  return status;
}

// Lines already printed reach standard output first, unless its reader has stopped reading.
constexpr std::chrono::milliseconds kExitFlushTimeout{10000};

// The connections are left to the process end, as are the threads that serve them: nothing is torn
// down that the loop might still be using, and no close handshake delays the exit.
[[noreturn]] void EndProgram(int code) {
  brz::RestoreTerminalModes();
  ::_exit(code);
}

// SIGINT and SIGTERM arrive on a descriptor the process's loop watches (no thread of their own): the
// first ends the input (the program then drains and says goodbye as at the end of its input), a
// second ends the program at once.
void WatchStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Every thread started from here on (the loop's first) inherits the mask, so the signals stay
  // pending for the descriptor instead of killing the process.
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  GInputThread = ::pthread_self();
  struct sigaction interrupt {};
  interrupt.sa_handler = OnInterruptRead;
  sigemptyset(&interrupt.sa_mask);
  interrupt.sa_flags = 0;  // no SA_RESTART: the read must return
  if (::sigaction(kInterruptReadSignal, &interrupt, nullptr) != 0) return;
  const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) return;
  brz::TbrzLoop& loop = brz::TbrzLoop::Shared();
  loop.Call([&loop, signals] {
    loop.Watch(signals, EPOLLIN, [&loop, signals, first = true](uint32_t) mutable {
      // The loop keeps this handler as one object, so first stays false after the first signal.
      signalfd_siginfo info{};
      while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int signal = static_cast<int>(info.ssi_signo);
        if (!first) EndProgram(128 + signal);
        first = false;
        GStopInput.store(true);
        InterruptInput(loop);
        if (brz::TbrzTerminal* terminal = GSignalTerminal.load()) terminal->EndInput();
        // A wait under way ends too, so the program gets to the end of its input.
        if (brz::TbrzCommandLog_MQTT* processor = GSignalProcessor.load()) processor->CancelWaits();
      }
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  // brzmqtt pub|sub|rr take the options of the well-known MQTT clients, not the console's switches.
  if (argc >= 2) {
    const std::string command = argv[1];
    const std::vector<std::string> rest(argv + 2, argv + argc);
    if (command == "pub" || command == "sub" || command == "rr") {
      ::signal(SIGPIPE, SIG_IGN);
      const brz::TOneLineKind kind = command == "pub"   ? brz::TOneLineKind::Pub
                                     : command == "sub" ? brz::TOneLineKind::Sub
                                                        : brz::TOneLineKind::RR;
      EndProgram(brz::RunOneLine(kind, rest));
    }
    if (command == "completion") return brz::RunCompletion(rest);
    // brzmqtt bench conn|pub|sub|merge: the load-test mode, options of its own.
    if (command == "bench") EndProgram(brz::RunBench(rest));
  }
  // --help and --version answer before the banner and start no session.
  if (const auto info = brz::FindInfoSwitch(argc, argv); info != brz::TbrzInfoSwitch::None)
    return brz::AnswerInfoSwitch(info);
  // A switch the program does not know ends it before anything starts: ignoring it would run
  // something else than was asked for. The one-line commands (brzmqtt pub ...) read their own options.
  if (!(argc > 1 && brz::IsOneLineCommand(argv[1]))) {
    const brz::TbrzCommandLine commandLine(argc, argv);
    if (const std::string unknown = commandLine.FirstUnknownSwitch(); !unknown.empty()) {
      std::string line = std::string(brz::msg::kDiagnosticPrefix) + brz::FormatMsg(brz::msg::kUnknownSwitch, unknown.c_str());
      if (brz::IsMosquittoOption(unknown)) line += brz::msg::kUnknownSwitchMosquitto;
      line += '\n';
      const ssize_t written = ::write(2, line.data(), line.size());
      (void)written;  // the status tells even when standard error is gone
      return brz::exitstatus::kFailure;
    }
  }
  // A peer that closes its socket must not kill the process.
  ::signal(SIGPIPE, SIG_IGN);
  WatchStopSignals();
  // A console reader that went away (`| head -1`) ends the program at the next line written.
  brz::TbrzConsoleWriter::Instance().SetOnFailure([](int) { EndProgram(brz::exitstatus::kFailure); });
  int status = brz::exitstatus::kFailure;
  try {
    status = Run(argc, argv);
    brz::ConsoleFlush(kExitFlushTimeout);
  } catch (const brz::Exception& e) {
    try {
      brz::ConsoleWriteLine(e.ClassName() + ": " + e.what());
      brz::ConsoleFlush(kExitFlushTimeout);
    } catch (const brz::Exception&) {
      // The console is gone; the status still tells.
    }
    status = brz::exitstatus::kFailure;
  }
  EndProgram(status);
}
