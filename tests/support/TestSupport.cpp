/*
 * Shared helpers for the tests cover MQTT variable byte integers, hex and text conversion,
 * loopback port probing, build and source directory lookup, and temporary directories. Process
 * forks a child with piped stdin, stdout and stderr and buffers its output for line-by-line or
 * bulk reads. It reaps the child with a timeout and, for brzmqtt, logs each distinct JSON output
 * line to a shared file. Broker writes a config into its own TempDir and runs the broker
 * executable through Process, and RunPiped feeds input to brzmqtt while collecting its output and
 * exit status.
 */
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>

namespace brz::test {

// Reads up to four bytes, seven bits each, least significant first; a set top bit means another
// byte follows. For example, C1 02 gives 0x41 + (2 << 7) = 321 and advances position by 2.
// position and value change only on Complete. NeedMore means the bytes end first, and Malformed
// means the fourth byte still has its top bit set.
PeerVarInteger ReadPeerVarInteger(const Bytes& bytes, size_t& position, size_t& value) {
  size_t sum = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (position + i >= bytes.size()) return PeerVarInteger::NeedMore;
    const uint8_t byte = bytes[position + i];
    sum |= static_cast<size_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      value = sum;
      position += i + 1;
      return PeerVarInteger::Complete;
    }
  }
  return PeerVarInteger::Malformed;
}

// Digits of either case pair into bytes, first digit high. Spaces, tabs and line ends are skipped
// anywhere, even between the two digits of a byte, so "3 0" gives 0x30.
Bytes Hex(const std::string& hex) {
  Bytes out;
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == '\n' || c == '\t') continue;
    else throw std::invalid_argument("Hex: bad character in " + hex);
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  if (nibble >= 0) throw std::invalid_argument("Hex: odd digit count in " + hex);
  return out;
}

// Writes upper-case pairs separated by single spaces, e.g. {0x30, 0x0A} gives "30 0A", which Hex
// reads back.
std::string ToHex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string ToText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Binds port 0 on loopback and reads back the kernel's choice. The socket is closed before
// returning, so the port is only known to be free at that moment.
int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("FreeTcpPort: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForListening(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A host containing ':' is taken as an IPv6 literal, otherwise as IPv4.
    int fd = ::socket(host.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc;
    if (host.find(':') != std::string::npos) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::close(fd);
    // Each probe socket is closed at once, and a failed connect retries every 20 ms until the
    // deadline.
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

static std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // An unset or empty variable gives fallback.
  return v && *v ? v : fallback;
}

// Test executables live in the build directory beside the program.
std::string BinaryDir() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // BRZ_BINARY_DIR overrides the lookup. Otherwise the running executable's directory is used, or
  // the relative "build" if /proc/self/exe cannot be read.
  return EnvOr("BRZ_BINARY_DIR", ec ? "build" : self.parent_path().string());
}
std::string SourceDir() { return EnvOr("BRZ_SOURCE_DIR", BRZ_SOURCE_DIR_DEFAULT); }
std::string BrzmqttPath() { return BinaryDir() + "/brzmqtt"; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "brztest.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl becomes the created directory's path.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  FPath = tmpl;
  // Brokers started as root drop privileges and must still read files here.
  std::filesystem::permissions(FPath, std::filesystem::perms::all);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing if removal fails.
  std::filesystem::remove_all(FPath, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream(File(name), std::ios::binary) << content;
  // Files get owner read-write and read for group and others, so a process under another user can
  // read them.
  std::filesystem::permissions(File(name), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                               std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

std::string EventLineLogPath() { return BinaryDir() + "/" + kEventLineLog; }

namespace {

// Every distinct JSON line the program printed while the tests read it goes to one log shared by
// all test processes, which a test checks against the published event schema after the suite.
// Floods repeat the same line many times: each distinct line is written once per test process.
void LogEventLine(const std::string& line) {
  static std::mutex lock;  // guards seen and fd
  static std::unordered_set<std::string> seen;
  static int fd = -1;
  const std::lock_guard<std::mutex> guard(lock);
  // A line seen before is skipped. The line is recorded even if the log cannot be opened, so it is
  // never tried again.
  if (!seen.insert(line).second) return;
  // The descriptor is opened on first need and kept open for the process. A failed open leaves it
  // at -1, so the next new line tries again.
  if (fd < 0) fd = ::open(EventLineLogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: O_APPEND keeps lines of concurrent test processes whole.
  const std::string record = line + "\n";
  (void)!::write(fd, record.data(), record.size());
}

// Whole lines only: a last line without its line end was cut off by a killed child.
void LogEventLines(const std::string& text) {
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '{') LogEventLine(line);
    start = end + 1;
  }
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, bool mergeStderr) {
  // Only children whose program file name is brzmqtt have their JSON lines logged.
  FLogsEventLines = !argv.empty() && std::filesystem::path(argv[0]).filename() == "brzmqtt";
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the extra pipe ends out of the executed program, and dup2 gives descriptors 0
  // to 2 copies without that flag.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  FPid = ::fork();
  if (FPid < 0) throw std::runtime_error("fork failed");
  if (FPid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(mergeStderr ? out[1] : err[1], 2);
    // execvp takes a null-terminated array of C strings and searches PATH. If it returns, the
    // child ends through _exit with status 127.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent closes the child's ends above so reads see end of file once every holder of a write
  // end has closed it. With mergeStderr, FErr has no writer after exec, so its reads end at once.
  FIn = in[1];
  FOut = out[0];
  // SIGPIPE is then ignored for the whole test process, so writing to a child that closed its
  // stdin fails in Write instead of ending the test.
  FErr = err[0];
  ::signal(SIGPIPE, SIG_IGN);
}

Process::~Process() {
  // Stdin closes first so a child reading it sees end of file. A child still running after that is
  // killed and reaped for up to 5 s.
  if (FIn >= 0) ::close(FIn);
  if (Running()) {
    Kill(SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (FOut >= 0) ::close(FOut);
  if (FErr >= 0) ::close(FErr);
}

void Process::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(FIn, text.data() + done, text.size() - done);
    // Partial writes are continued, and a failed write, such as one to a child that has exited,
    // throws.
    if (n <= 0) throw std::runtime_error("write to child failed");
    done += static_cast<size_t>(n);
  }
}

void Process::CloseStdin() {
  if (FIn >= 0) ::close(FIn);
  FIn = -1;
}

void Process::CloseStdout() {
  if (FOut >= 0) ::close(FOut);
  FOut = -1;
}

// Does one read per call and returns false on timeout, end of file or error. A deadline already
// past is clamped to 0, because a negative poll timeout would wait indefinitely.
bool Process::Fill(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A partial last line stays in FOutBuffer for a later call.
    auto pos = FOutBuffer.find('\n');
    if (pos != std::string::npos) {
      std::string line = FOutBuffer.substr(0, pos);
      FOutBuffer.erase(0, pos + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (FLogsEventLines && !line.empty() && line.front() == '{') LogEventLine(line);
      return line;
    }
    // Returns nullopt when there is no whole line by the deadline or the output has ended.
    if (!Fill(FOut, FOutBuffer, deadline)) return std::nullopt;
  }
}

std::optional<std::string> Process::ReadLineContaining(const std::string& needle, std::chrono::milliseconds timeout,
                                                       std::vector<std::string>* seen) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    // seen receives every line read, the match included.
    if (seen) seen->push_back(*line);
    if (line->find(needle) != std::string::npos) return line;
  }
}

std::string Process::ReadAll(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Fill(FOut, FOutBuffer, deadline)) {
  }
  // Only whole lines are logged, but the return includes any partial last line.
  if (FLogsEventLines) LogEventLines(FOutBuffer);
  return std::exchange(FOutBuffer, std::string());
}

std::string Process::ReadStderr(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Fill(FErr, FErrBuffer, deadline)) {
  }
  return std::exchange(FErrBuffer, std::string());
}

int Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!FExited) {
    int status = 0;
    pid_t r = ::waitpid(FPid, &status, WNOHANG);
    if (r == FPid) {
      FExited = true;
      // Gives the exit code, or 128 plus the signal number for a signalled child, e.g. 137 after
      // SIGKILL (9). The status is cached, so later calls return it without waitpid.
      FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Returns -1 while the child is still running at the deadline; a zero timeout makes exactly
    // one check.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return FStatus;
}

bool Process::Running() {
  if (FExited || FPid <= 0) return false;
  return Wait(std::chrono::milliseconds(0)) == -1;
}

void Process::Kill(int signal) {
  // Once the child is reaped, its pid may belong to another process, so no signal is sent.
  if (!FExited && FPid > 0) ::kill(FPid, signal);
}

Broker::Broker(const std::string& extraConfig, bool websocket) : FExtra(extraConfig), FWebsocket(websocket) {
  FPort = FreeTcpPort();
  // Ports are chosen in the constructor, not in Start, so a later Start reuses them.
  if (FWebsocket) FWsPort = FreeTcpPort();
  Start();
}

Broker::~Broker() { Stop(); }

void Broker::Start() {
  std::string config = "user root\nallow_anonymous true\nlog_dest stderr\npersistence false\n";
  config += "listener " + std::to_string(FPort) + " 127.0.0.1\n";
  if (FWebsocket) {
    // mosquitto binds websockets listeners to every address unless given an interface.
    config += "listener " + std::to_string(FWsPort) + "\nprotocol websockets\nbind_interface lo\n";
  }
  config += FExtra;
  FDir.Write("mosquitto.conf", config);
  // mergeStderr puts the broker's log on stdout, so a start failure can quote it through ReadAll.
  FProcess = std::make_unique<Process>(std::vector<std::string>{"mosquitto", "-c", FDir.File("mosquitto.conf")}, true);
  if (!WaitForListening("127.0.0.1", FPort, std::chrono::seconds(10)))
    throw std::runtime_error("mosquitto did not start: " + FProcess->ReadAll(std::chrono::milliseconds(200)));
  if (FWebsocket && !WaitForListening("127.0.0.1", FWsPort, std::chrono::seconds(10)))
    throw std::runtime_error("mosquitto websockets listener did not start");
}

void Broker::Stop() {
  if (!FProcess) return;
  // Sends SIGTERM first with 5 s to exit, then SIGKILL. The reset makes a second Stop, such as the
  // destructor's after an explicit one, do nothing.
  FProcess->Kill(SIGTERM);
  if (FProcess->Wait(std::chrono::seconds(5)) < 0) {
    FProcess->Kill(SIGKILL);
    FProcess->Wait(std::chrono::seconds(5));
  }
  FProcess.reset();
}

PipedRun RunPiped(const std::vector<std::string>& args, const std::string& input, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{BrzmqttPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  Process program(argv);
  // Written from a thread: the program's output is read meanwhile, so neither side can stall.
  std::thread writer([&program, &input] {
    program.Write(input);
    program.CloseStdin();
  });
  PipedRun run;
  // ReadAll returns once the program closes stdout or the timeout passes. The exit status is then
  // awaited with a fresh timeout, and stderr is read last.
  run.Out = program.ReadAll(timeout);
  writer.join();
  run.Status = program.Wait(timeout);
  run.Err = program.ReadStderr();
  return run;
}

}  // namespace brz::test
