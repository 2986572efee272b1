/*
 * Provides an interactive line editor on libedit that runs on its own thread and shares the
 * terminal with output from other threads. The editor reads keys through ReadChar, which polls
 * standard input together with a wake pipe. While the terminal is active, Write queues bytes and
 * blocks until the terminal thread has printed them above the edit line through PrintAbove. Typed
 * lines pass through short-command translation and land in FLines for ReadLine. Close sets
 * FStopping, wakes the thread and joins it. Finish then drains pending output and clears FActive,
 * after which Write prints directly.
 */
#include "app/Terminal.h"

#include <fcntl.h>
#include <histedit.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "app/ConsoleWriter.h"
#include "app/TerminalMessages.h"
#include "app/TerminalShortCommands.h"

namespace brz {

namespace {

// The editor's mark around prompt bytes that take no column (colour sequences).
constexpr char kPromptIgnore = '\1';

// Returns 0 when every byte is written, or the errno of the failing write. A write that returns
// zero bytes is reported as EIO.
int WriteAll(int fd, std::string_view aBytes) {
  size_t done = 0;
  while (done < aBytes.size()) {
    const ssize_t n = ::write(fd, aBytes.data() + done, aBytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Asks for standard output's width and falls back to 80 columns.
int TerminalColumns() {
  winsize size{};
  if (::ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Columns of UTF-8 text: one per character (continuation bytes take none).
size_t Columns(std::string_view aText) {
  size_t n = 0;
  // For example, "é" is the bytes C3 A9 and counts as one column.
  for (unsigned char c : aText) n += (c & 0xC0) != 0x80;
  return n;
}

// Creates each prefix that ends before a '/' and then the whole path, each with mode 0700. The
// scan starts at 1, so a leading '/' is not created on its own. For example, "/a/b" creates "/a"
// and then "/a/b".
bool MakeDirectories(const std::string& aPath) {
  for (size_t at = 1; at <= aPath.size(); ++at) {
    if (at < aPath.size() && aPath[at] != '/') continue;
    const std::string part = aPath.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The keyword must be given in upper case. Lengths must match exactly, so "help" matches "HELP"
// but " help" does not.
bool IsKeyword(std::string_view aLine, std::string_view aKeyword) {
  if (aLine.size() != aKeyword.size()) return false;
  for (size_t i = 0; i < aLine.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(aLine[i])) != aKeyword[i]) return false;
  return true;
}

// The modes standard input had before editing; written once, before the terminal thread starts.
termios GSavedModes{};
// This flag keeps RestoreTerminalModes from applying zeroed modes when tcgetattr failed.
std::atomic<bool> GModesSaved{false};

// Recovers the terminal stored as the editor's client data in Open.
TbrzTerminal* Self(EditLine* aEdit) {
  void* data = nullptr;
  el_get(aEdit, EL_CLIENTDATA, &data);
  return static_cast<TbrzTerminal*>(data);
}

}  // namespace

void RestoreTerminalModes() {
  if (GModesSaved.load()) ::tcsetattr(0, TCSANOW, &GSavedModes);
}

void TbrzTerminalCloser::operator()(TbrzTerminal* aTerminal) const { aTerminal->Close(); }

// No terminal is started in JSON-only mode, when standard input or output is not a tty, or when
// TERM is unset, empty or "dumb". The modes are saved before Open changes them.
TbrzTerminalHandle TbrzTerminal::Start(bool aJSONOnly) {
  if (aJSONOnly || !::isatty(0) || !::isatty(1)) return nullptr;
  const char* term = std::getenv("TERM");
  if (!term || !*term || std::strcmp(term, "dumb") == 0) return nullptr;
  if (::tcgetattr(0, &GSavedModes) == 0) GModesSaved.store(true);
  TbrzTerminalHandle terminal(new TbrzTerminal());
  terminal->Open();
  TbrzTerminal* self = terminal.get();
  // From here on, console output and error output go through Write, with aError telling them
  // apart. The error writer ignores Write's result.
  TbrzConsoleWriter::Instance().SetOutput([self](std::string_view aBytes) { return self->Write(aBytes, false); });
  SetErrorOutput([self](std::string_view aBytes) { self->Write(aBytes, true); });
  return terminal;
}

TbrzTerminal::TbrzTerminal() = default;

TbrzTerminal::~TbrzTerminal() {
  // Close joins the thread before the wake pipe is closed, because the thread polls and drains
  // that pipe.
  Close();
  for (int fd : FWake)
    if (fd >= 0) ::close(fd);
}

std::string TbrzTerminal::HistoryPath() {
  std::string dir;
  // XDG_STATE_HOME is used only when it is absolute, then HOME with "/.local/state". For example,
  // HOME=/h gives "/h/.local/state/brzmqtt/history". An empty result turns history saving and
  // loading off.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
    dir = state;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    dir = std::string(home) + "/.local/state";
  } else {
    return std::string();
  }
  return dir + "/brzmqtt/history";
}

void TbrzTerminal::Open() {
  // The editor hands lines over in the locale's encoding: use UTF-8 where the locale gives none.
  if (!std::setlocale(LC_CTYPE, "") || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
    std::setlocale(LC_CTYPE, "C.UTF-8");
  // A non-empty NO_COLOR turns colour off, while an empty one leaves it on.
  const char* noColour = std::getenv("NO_COLOR");
  FColour = !(noColour && *noColour);
  FColumns = TerminalColumns();
  // When pipe2 fails, both ends are set to -1. Wake then does nothing and ReadChar polls standard
  // input alone.
  if (::pipe2(FWake, O_CLOEXEC | O_NONBLOCK) != 0) FWake[0] = FWake[1] = -1;

  FHistory = history_init();
  HistEvent event;
  history(FHistory, &event, H_SETSIZE, kHistorySize);
  // Unique mode keeps a line identical to the previous entry from being added again.
  history(FHistory, &event, H_SETUNIQUE, 1);
  FHistoryPath = HistoryPath();
  if (!FHistoryPath.empty()) history(FHistory, &event, H_LOAD, FHistoryPath.c_str());

  FEdit = el_init("brzmqtt", stdin, stdout, stderr);
  el_set(FEdit, EL_CLIENTDATA, this);
  el_set(FEdit, EL_EDITOR, "emacs");
  el_set(FEdit, EL_SIGNAL, 0);
  el_set(FEdit, EL_HIST, history, FHistory);
  el_set(FEdit, EL_GETCFN, &TbrzTerminal::ReadCharThunk);
  el_set(FEdit, EL_PROMPT_ESC, &TbrzTerminal::PromptThunk, kPromptIgnore);
  // With a null file, the user's default editline settings are read. They come before the bindings
  // below, so those bindings take precedence.
  el_source(FEdit, nullptr);
  // Ctrl-C reaches the editor as a key: it clears the line, or ends the input on an empty one.
  el_set(FEdit, EL_SETTY, "-d", "-isig", nullptr);
  el_set(FEdit, EL_ADDFN, "brz-complete", "complete a command, option, member or topic", &TbrzTerminal::CompleteThunk);
  el_set(FEdit, EL_ADDFN, "brz-interrupt", "clear the line, or end on an empty one", &TbrzTerminal::InterruptThunk);
  el_set(FEdit, EL_BIND, "^I", "brz-complete", nullptr);
  el_set(FEdit, EL_BIND, "^C", "brz-interrupt", nullptr);
  el_set(FEdit, EL_ADDFN, "brz-suspend", "suspend the program", &TbrzTerminal::SuspendThunk);
  el_set(FEdit, EL_BIND, "^Z", "brz-suspend", nullptr);
  el_set(FEdit, EL_BIND, "^R", "em-inc-search-prev", nullptr);
  UpdatePrompt();
  // FActive is set before the thread starts, so writes made from now on are queued for the
  // terminal thread.
  FActive = true;
  FThread = std::thread([this] { Run(); });
}

void TbrzTerminal::UpdatePrompt() {
  const std::string text = FState.Prompt();
  FPromptWidth = Columns(text);
  if (!FColour) {
    FPrompt = text;
    return;
  }
  // The editor prints a sequence with the character after it: the reset comes before the prompt's end.
  const size_t end = text.size() - std::strlen(msg::kPromptEnd);
  FPrompt = std::string(1, kPromptIgnore) + "\x1b[1m" + kPromptIgnore + text.substr(0, end) + kPromptIgnore +
            kColourReset + kPromptIgnore + text.substr(end);
}

const char* TbrzTerminal::PromptThunk(EditLine* aEdit) { return Self(aEdit)->FPrompt.c_str(); }
int TbrzTerminal::ReadCharThunk(EditLine* aEdit, wchar_t* aChar) { return Self(aEdit)->ReadChar(aChar); }
unsigned char TbrzTerminal::CompleteThunk(EditLine* aEdit, int) { return Self(aEdit)->Complete(); }
unsigned char TbrzTerminal::InterruptThunk(EditLine* aEdit, int) { return Self(aEdit)->Interrupt(); }
unsigned char TbrzTerminal::SuspendThunk(EditLine* aEdit, int) { return Self(aEdit)->Suspend(); }

void TbrzTerminal::Wake() {
  // Does nothing when the pipe could not be created.
  if (FWake[1] < 0) return;
  const char byte = 1;
  // A full pipe already holds a wake-up.
  while (::write(FWake[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

// Reads one byte per poll and assembles a UTF-8 character of up to four bytes. For example, E2 82
// AC gives need 3 and decodes to 0x20AC.
int TbrzTerminal::ReadChar(wchar_t* aChar) {
  unsigned char bytes[4];
  size_t have = 0;
  size_t need = 1;
  while (have < need) {
    pollfd fds[2] = {{0, POLLIN, 0}, {FWake[0], POLLIN, 0}};
    // The poll waits with no timeout, waking only for input or the wake pipe.
    const int ready = ::poll(fds, FWake[0] >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (::read(FWake[0], drain, sizeof drain) > 0) {
      }
      // Queued output is printed before the stop check, so writers blocked in Write are released
      // even while the terminal stops. Returning -1 makes the editor end its read.
      PrintPending();
      std::lock_guard<std::mutex> guard(FOutLock);
      if (FStopping) return -1;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::read(0, bytes + have, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // End of input or a read error is remembered so that Run leaves its loop after el_gets
      // returns.
      FInputGone = true;
      return n == 0 ? 0 : -1;
    }
    // bytes[have] is the byte just read.
    if (have > 0 && (bytes[have] & 0xC0) != 0x80) {
      // A broken sequence: the byte that broke it starts over.
      bytes[0] = bytes[have];
      have = 0;
    }
    if (have == 0) {
      const unsigned char c = bytes[0];
      // A continuation byte on its own, or a lead byte of 0xF8 or above, counts as a one-byte
      // character and becomes U+FFFD below.
      need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    }
    ++have;
  }
  // A width change is applied before the key is returned, so the editor redraws at the new width.
  if (FColumns != TerminalColumns()) {
    FColumns = TerminalColumns();
    el_resize(FEdit);
  }
  wchar_t c = bytes[0];
  if (need == 2) c = ((bytes[0] & 0x1F) << 6) | (bytes[1] & 0x3F);
  else if (need == 3) c = ((bytes[0] & 0x0F) << 12) | ((bytes[1] & 0x3F) << 6) | (bytes[2] & 0x3F);
  else if (need == 4) c = ((bytes[0] & 0x07) << 18) | ((bytes[1] & 0x3F) << 12) | ((bytes[2] & 0x3F) << 6) | (bytes[3] & 0x3F);
  else if (bytes[0] >= 0x80) c = 0xFFFD;
  *aChar = c;
  return 1;
}

void TbrzTerminal::Run() {
  el_set(FEdit, EL_UNBUFFERED, 1);
  FEditing = true;
  for (;;) {
    int count = 0;
    // Stopping and lost input are checked after every return from el_gets, before the buffer is
    // looked at.
    const char* buffer = el_gets(FEdit, &count);
    {
      std::lock_guard<std::mutex> guard(FOutLock);
      if (FStopping) break;
    }
    if (FInputGone) break;
    // Nothing typed yet: a key that left the line empty.
    if (!buffer) continue;
    if (count <= 0) continue;
    const std::string typed(buffer, static_cast<size_t>(count));
    // The end-of-file key on an empty line stands alone in the buffer.
    if (typed == "\x04") break;
    // In unbuffered mode the editor returns after each key, so only a buffer that ends in a
    // newline is a finished line.
    if (typed.back() != '\n' && typed.back() != '\r') continue;
    // The editor resets its line when buffered mode comes back; the line is handled in between.
    el_set(FEdit, EL_UNBUFFERED, 0);
    // FEditing is cleared so that PrintAbove, called while the line is handled, neither erases nor
    // refreshes an edit line.
    FEditing = false;
    HandleLine(typed.substr(0, typed.size() - 1));
    UpdatePrompt();
    el_set(FEdit, EL_UNBUFFERED, 1);
    FEditing = true;
  }
  Finish();
}

void TbrzTerminal::Finish() {
  // The edit line is erased only when the loop ended while editing was on.
  std::string erase = FEditing ? EraseEditLine() : std::string();
  if (!erase.empty()) WriteAll(1, erase);
  if (FEditing) el_set(FEdit, EL_UNBUFFERED, 0);
  FEditing = false;
  el_end(FEdit);
  FEdit = nullptr;
  history_end(FHistory);
  FHistory = nullptr;
  {
    std::lock_guard<std::mutex> guard(FLinesLock);
    // Marking input ended wakes every ReadLine waiter. Lines already queued are still handed out.
    FInputEnded = true;
  }
  FLinesReady.notify_all();
  // What writers handed over last is printed before they write for themselves.
  for (;;) {
    PrintPending();
    std::lock_guard<std::mutex> guard(FOutLock);
    // FActive is cleared under the same lock as the empty-queue check, so no writer can queue a
    // line after the last drain.
    if (FOut.empty()) {
      FActive = false;
      break;
    }
  }
}

void TbrzTerminal::SaveHistory() {
  if (FHistoryPath.empty()) return;
  const size_t slash = FHistoryPath.rfind('/');
  if (!MakeDirectories(FHistoryPath.substr(0, slash))) return;
  // Typed lines may hold passwords: the file is the user's alone.
  const int fd = ::open(FHistoryPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::close(fd);
  HistEvent event;
  history(FHistory, &event, H_SAVE, FHistoryPath.c_str());
}

void TbrzTerminal::HandleLine(const std::string& aLine) {
  std::string line = aLine;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A line of only blanks and tabs is dropped before it reaches the history.
  if (line.find_first_not_of(" \t") == std::string::npos) return;
  // A line typed with a blank in front stays out of the history (as in shells).
  if (line.front() != ' ') {
    HistEvent event;
    history(FHistory, &event, H_ENTER, line.c_str());
    SaveHistory();
  }
  const TbrzShortCommand command = TranslateShortCommand(line);
  switch (command.Kind) {
    case TbrzShortCommand::TKind::NotShort:
      // "help" in any letter case is handled again as the lower-case "help".
      if (IsKeyword(line, "HELP")) return HandleLine("help");
      // An exit line is queued but not passed to NoteCommand.
      if (!IsKeyword(line, "EXIT")) FState.NoteCommand(line);
      Queue(line);
      break;
    case TbrzShortCommand::TKind::Commands:
      // Under 3.1.1 the request could not carry its response topic, and the wait would run out.
      if (IsKeyword(line.substr(line.find_first_not_of(" \t"), 3), "RR ") && FState.Version() != "5.0")
        return PrintAbove(std::string(msg::kShortRRNeedsV5) + "\n", true);
      for (const std::string& json : command.Lines) {
        FState.NoteCommand(json);
        Queue(json);
      }
      break;
    case TbrzShortCommand::TKind::Text:
      PrintAbove(command.Text + "\n", command.Error);
      break;
  }
}

void TbrzTerminal::Queue(const std::string& aCommand) {
  {
    std::lock_guard<std::mutex> guard(FLinesLock);
    FLines.push_back(aCommand);
  }
  // Only one waiting reader is woken, because each line goes to a single consumer.
  FLinesReady.notify_one();
}

bool TbrzTerminal::ReadLine(std::string& aLine) {
  std::unique_lock<std::mutex> lock(FLinesLock);
  // Blocks until a line arrives or input ends. It returns false only once both the queue is empty
  // and input has ended.
  FLinesReady.wait(lock, [this] { return !FLines.empty() || FInputEnded; });
  if (FLines.empty()) return false;
  aLine = std::move(FLines.front());
  FLines.pop_front();
  return true;
}

void TbrzTerminal::EndInput() {
  {
    std::lock_guard<std::mutex> guard(FLinesLock);
    FInputEnded = true;
  }
  FLinesReady.notify_all();
}

void TbrzTerminal::Close() {
  {
    std::lock_guard<std::mutex> guard(FOutLock);
    // FStopping is set under FOutLock, the same lock ReadChar and Run check it under. Calling
    // Close again finds the thread no longer joinable.
    FStopping = true;
  }
  Wake();
  if (FThread.joinable()) FThread.join();
}

int TbrzTerminal::Write(std::string_view aBytes, bool aError) {
  std::unique_lock<std::mutex> lock(FOutLock);
  // Before Open or after Finish, bytes go straight to file descriptor 2 or 1. FPlainLock keeps
  // such writes from interleaving with each other.
  if (!FActive) {
    lock.unlock();
    std::lock_guard<std::mutex> plain(FPlainLock);
    return WriteAll(aError ? 2 : 1, aBytes);
  }
  FOut.push_back(TPending{std::string(aBytes), aError});
  // Tickets count up in queue order, and PrintPending raises FPrinted once per printed entry in
  // that same order. A writer waits until the printed count reaches its own ticket.
  const uint64_t ticket = ++FQueued;
  lock.unlock();
  Wake();
  lock.lock();
  FOutDone.wait(lock, [&] { return FPrinted >= ticket; });
  // An error write always returns 0. Any other write returns the first standard-output error
  // recorded by PrintAbove.
  return aError ? 0 : FError;
}

void TbrzTerminal::PrintPending() {
  for (;;) {
    TPending pending;
    {
      std::lock_guard<std::mutex> guard(FOutLock);
      if (FOut.empty()) return;
      pending = std::move(FOut.front());
      FOut.pop_front();
    }
    // Bytes are printed outside FOutLock so that writers can keep queueing meanwhile.
    PrintAbove(pending.Bytes, pending.Error);
    {
      std::lock_guard<std::mutex> guard(FOutLock);
      ++FPrinted;
    }
    FOutDone.notify_all();
  }
}

std::string TbrzTerminal::EraseEditLine() {
  // The cursor's row below the prompt's first row, from the columns before it.
  size_t before = FPromptWidth;
  if (const LineInfoW* line = el_wline(FEdit)) before += static_cast<size_t>(line->cursor - line->buffer);
  const size_t columns = FColumns > 0 ? static_cast<size_t>(FColumns) : 80;
  // For example, with a 10-column prompt, the cursor 75 characters in and 80 columns, (10+75)/80
  // gives 1 row up. The cursor then returns to the line's start and clears to the end of the
  // screen.
  const size_t rows = before / columns;
  std::string erase;
  if (rows > 0) erase += "\x1b[" + std::to_string(rows) + "A";
  return erase + "\r\x1b[J";
}

void TbrzTerminal::PrintAbove(std::string_view aBytes, bool aError) {
  std::string out;
  if (FEditing) out = EraseEditLine();
  size_t start = 0;
  // Each line of the text gets its own colour and ends with '\n'. "a\n" prints "a\n" and "a" also
  // prints "a\n".
  while (start < aBytes.size()) {
    size_t end = aBytes.find('\n', start);
    if (end == std::string_view::npos) end = aBytes.size();
    const std::string_view line = aBytes.substr(start, end - start);
    // Only standard-output lines are passed to FState.NoteOutput.
    if (!aError) FState.NoteOutput(line);
    const std::string_view colour = !FColour ? std::string_view() : aError ? std::string_view(kColourError) : LineColour(line);
    if (!colour.empty()) {
      out.append(colour);
      out.append(line);
      out.append(kColourReset);
    } else {
      out.append(line);
    }
    out.push_back('\n');
    start = end + 1;
  }
  const int error = WriteAll(aError ? 2 : 1, out);
  // Only the first standard-output error is kept, and it is what Write reports. Error-output
  // failures are not recorded.
  if (error != 0 && !aError) {
    std::lock_guard<std::mutex> guard(FOutLock);
    if (FError == 0) FError = error;
  }
  if (FEditing) {
    // The prompt is rebuilt and the edit line redrawn below the newly printed text.
    UpdatePrompt();
    el_set(FEdit, EL_REFRESH);
  }
}

unsigned char TbrzTerminal::Interrupt() {
  const LineInfoW* line = el_wline(FEdit);
  // On an empty line, Ctrl-C ends the input. Otherwise it moves the cursor to the end and deletes
  // everything before it.
  if (line->lastchar == line->buffer) return CC_EOF;
  el_cursor(FEdit, static_cast<int>(line->lastchar - line->cursor));
  line = el_wline(FEdit);
  el_wdeletestr(FEdit, static_cast<int>(line->cursor - line->buffer));
  return CC_REFRESH;
}

unsigned char TbrzTerminal::Suspend() {
  // The keys no longer raise signals while editing: Ctrl-Z stops the program itself, with the
  // terminal's modes given back until it is continued.
  const std::string erase = EraseEditLine();
  WriteAll(1, erase);
  // The editor's terminal setup is undone before the stop and put back once the program continues.
  // The width is then read again because the terminal may have been resized meanwhile.
  el_set(FEdit, EL_PREP_TERM, 0);
  ::raise(SIGTSTP);
  el_set(FEdit, EL_PREP_TERM, 1);
  FColumns = TerminalColumns();
  el_resize(FEdit);
  el_set(FEdit, EL_REFRESH);
  return CC_NORM;
}

unsigned char TbrzTerminal::Complete() {
  const LineInfo* line = el_line(FEdit);
  const std::string text(line->buffer, static_cast<size_t>(line->lastchar - line->buffer));
  const size_t cursor = static_cast<size_t>(line->cursor - line->buffer);
  const TbrzCompletion completion = CompleteTerminalLine(text, cursor, FState.Topics());
  if (completion.Candidates.empty()) return CC_REFRESH_BEEP;
  const std::string word = text.substr(completion.WordStart, cursor - completion.WordStart);
  const bool unique = completion.Candidates.size() == 1;
  // A single candidate is used whole. With several, only their common prefix is inserted when it
  // is longer than the word, so "pu" with "publish" and "pubrec" inserts "b".
  const std::string prefix = unique ? completion.Candidates.front() : CommonPrefix(completion.Candidates);
  std::string insert = prefix.size() > word.size() ? prefix.substr(word.size()) : std::string();
  // A space follows a single non-JSON candidate unless one already comes right after the cursor.
  if (unique && !completion.JSON && (cursor == text.size() || text[cursor] != ' ')) insert.push_back(' ');
  if (!insert.empty()) {
    el_insertstr(FEdit, insert.c_str());
    return CC_REFRESH;
  }
  // Several ways on: list them above the line.
  std::string list;
  size_t width = 0;
  for (const std::string& candidate : completion.Candidates) {
    const size_t columns = Columns(candidate) + 2;
    // Each candidate takes its width plus two columns, and a new row starts when the next one
    // would pass the terminal width. Because width starts at 0, a candidate wider than the
    // terminal still gets its own row.
    if (width > 0 && width + columns > static_cast<size_t>(FColumns)) {
      list.push_back('\n');
      width = 0;
    }
    list += candidate + "  ";
    width += columns;
  }
  list.push_back('\n');
  PrintAbove(list, false);
  return CC_NORM;
}

}  // namespace brz
