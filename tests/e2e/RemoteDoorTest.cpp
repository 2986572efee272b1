// The remote-control door of the built program under attack: connections that leave at once or
// half-way hold no descriptor, requests whose Host names a foreign site (DNS rebinding) are refused
// without a token, wrong tokens make their address wait, and -server alone listens on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "tests/server/ServerTestSupport.h"
#include "tests/support/TestSupport.h"

namespace brz {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::RawPeer;

const std::string kToken = "d00r-Tok3n";
const std::string kApi5 = R"({"message":"api", "protocol":"mqtt", "params":{"version":"5.0"}})";
const std::string kOptions5 = R"({"event": "options", "protocol": "mqtt", "params":{"version": "5.0"}})";

// The program with -server on a free port and extra switches (no -server.ip unless given).
struct Program {
  int Port = test::FreeTcpPort();
  std::unique_ptr<Process> P;
  std::vector<std::string> Seen;
  std::string Listening;

  explicit Program(const std::vector<std::string>& extra = {"-server.ip", "127.0.0.1"}) {
    std::vector<std::string> argv{test::BrzmqttPath(), "-server", "-server.port:" + std::to_string(Port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    P = std::make_unique<Process>(argv);
    auto line = P->ReadLineContaining("Server Listening on", 10s, &Seen);
    EXPECT_TRUE(line);
    Listening = line.value_or("");
  }
  std::string Expect(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    auto line = P->ReadLineContaining(needle, timeout, &Seen);
    return line ? *line : std::string();
  }
};

// A loopback connection from a chosen source address (127.0.0.0/8 are all this machine's).
int ConnectFrom(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

// Sends request and reads until the peer closes or the head is complete; the response so far.
std::string Exchange(int fd, const std::string& request) {
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string response;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char buffer[4096];
  while (response.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<size_t>(n));
  }
  return response;
}

std::string UpgradeRequest(const std::string& target, const std::string& headers) {
  return "GET " + target + " HTTP/1.1\r\n" + headers +
         "Upgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::string StatusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

size_t OpenDescriptors(pid_t pid) {
  size_t count = 0;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return 0;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

TEST(RemoteDoorLoad, ConnectionsThatLeaveEarlyHoldNoDescriptor) {
  Program program;
  // One operator first, so every descriptor a working session keeps is open before the count.
  auto op = std::make_unique<RawPeer>(program.Port);
  op->Send(kApi5 + "\n");
  ASSERT_EQ(op->ReadUntil("\n"), kOptions5 + "\n");
  const size_t before = OpenDescriptors(program.P->Pid());
  ASSERT_GT(before, 0u);
  constexpr int kConnections = 2000;
  size_t most = before;
  for (int i = 0; i < kConnections; ++i) {
    RawPeer peer(program.Port);
    // Half close at once, half after a request that never ends.
    if (i % 2) peer.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ");
    if (i % 200 == 199) most = std::max(most, OpenDescriptors(program.P->Pid()));
  }
  // The contexts end on their own threads; the count must come back to where it was.
  size_t after = OpenDescriptors(program.P->Pid());
  for (auto end = std::chrono::steady_clock::now() + 20s; after > before && std::chrono::steady_clock::now() < end;
       after = OpenDescriptors(program.P->Pid()))
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(after, before) << "most on the way: " << most;
  std::printf("descriptors: %zu before, at most %zu during, %zu after %d connections\n", before, most, after,
              kConnections);
  // The door still works.
  op->Send(kApi5 + "\n");
  EXPECT_EQ(op->ReadUntil("\n"), kOptions5 + "\n");
}

TEST(RemoteDoor, WithoutATokenTheHostMustNameThisServer) {
  struct Case {
    std::vector<std::string> Switches;
    std::string Request;  // PORT stands for the program's port
    std::string Status;
  } cases[] = {
      // The rebinding page: its own name in Host and Origin.
      {{}, UpgradeRequest("/", "Host: evil.example:PORT\r\nOrigin: http://evil.example:PORT\r\n"), "403 Forbidden"},
      {{}, "GET / HTTP/1.1\r\nHost: evil.example:PORT\r\n\r\n", "403 Forbidden"},
      {{}, "HEAD / HTTP/1.1\r\nHost: evil.example\r\n\r\n", "403 Forbidden"},
      {{}, UpgradeRequest("/", ""), "403 Forbidden"},
      {{}, UpgradeRequest("/", "Host: 127.0.0.1:PORT\r\nOrigin: http://127.0.0.1:PORT\r\n"), "101 Switching Protocols"},
      {{}, UpgradeRequest("/", "Host: localhost:PORT\r\nOrigin: http://localhost:PORT\r\n"), "101 Switching Protocols"},
      {{}, UpgradeRequest("/", "Host: [::1]:PORT\r\n"), "101 Switching Protocols"},
      {{}, UpgradeRequest("/", "Host: LOCALHOST\r\n"), "101 Switching Protocols"},
      {{}, "GET / HTTP/1.1\r\nHost: localhost:PORT\r\n\r\n", "200 OK"},
      {{"-server.ip", "127.0.0.1", "-server.host", "console.lab"},
       UpgradeRequest("/", "Host: console.lab:PORT\r\nOrigin: http://console.lab:PORT\r\n"), "101 Switching Protocols"},
      {{"-server.ip", "127.0.0.1", "-server.host", "console.lab"}, "GET / HTTP/1.1\r\nHost: console.lab\r\n\r\n",
       "200 OK"},
      {{"-server.ip", "127.0.0.1", "-server.host", "console.lab"}, UpgradeRequest("/", "Host: evil.example\r\n"),
       "403 Forbidden"},
      // With a token the token is the gate.
      {{"-server.ip", "127.0.0.1", "-server.token", kToken},
       UpgradeRequest("/?token=" + kToken, "Host: evil.example:PORT\r\n"), "101 Switching Protocols"},
  };
  std::unique_ptr<Program> program;
  std::vector<std::string> running{"none"};
  for (const Case& c : cases) {
    const std::vector<std::string> switches = c.Switches.empty() ? std::vector<std::string>{"-server.ip", "127.0.0.1"}
                                                                 : c.Switches;
    if (!program || running != switches) {
      program = std::make_unique<Program>(switches);
      running = switches;
    }
    const std::string request = std::regex_replace(c.Request, std::regex("PORT"), std::to_string(program->Port));
    SCOPED_TRACE(request);
    RawPeer peer(program->Port);
    peer.Send(request);
    const std::string response = peer.ReadUntil("\r\n\r\n");
    EXPECT_EQ(StatusLine(response), "HTTP/1.1 " + c.Status);
    if (c.Status.rfind("403", 0) != 0) continue;
    EXPECT_TRUE(peer.Closed(10s));
    EXPECT_TRUE(std::regex_search(program->Expect("refused: host"),
                                  std::regex("Client [0-9A-F]{32} from 127\\.0\\.0\\.1 refused: host .* not allowed$")));
  }
}

TEST(RemoteDoor, WrongTokensMakeTheirAddressWait) {
  Program program({"-server.ip", "127.0.0.1", "-server.token", kToken});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(program.Port) + "\r\n";
  std::vector<std::string> statuses;
  std::string last;
  for (int i = 0; i < 20; ++i) {
    const int fd = ConnectFrom("127.0.0.1", program.Port);
    last = Exchange(fd, UpgradeRequest("/?token=guess" + std::to_string(i), host));
    statuses.push_back(StatusLine(last));
    ::close(fd);
  }
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(statuses[i], i < 5 ? "HTTP/1.1 401 Unauthorized" : "HTTP/1.1 429 Too Many Requests") << i;
  // The 20th waits (told for how long) and its token was not even looked at.
  EXPECT_NE(last.find("\r\nRetry-After: "), std::string::npos) << last;

  // Another address with the right token is let in at once.
  const int other = ConnectFrom("127.0.0.2", program.Port);
  EXPECT_EQ(StatusLine(Exchange(other, UpgradeRequest("/?token=" + kToken, host))), "HTTP/1.1 101 Switching Protocols");
  // A raw operator from the waiting address is refused as well, the right token notwithstanding.
  RawPeer raw(program.Port);
  raw.Send(R"({"message":"auth", "params":{"token":")" + kToken + "\"}}\n");
  std::string rest;
  EXPECT_TRUE(raw.Closed(10s, &rest));
  EXPECT_TRUE(std::regex_match(
      rest, std::regex(R"(\{"event": "error", "description": "too many wrong tokens from this address: try again in \d+ s"\}\n)")))
      << rest;

  // The console: one line for the first refusal, then a summary per interval, no line per attempt.
  EXPECT_TRUE(std::regex_search(program.Expect("refused"), std::regex("refused: no valid token$")));
  const std::string summary = program.Expect("Remote control: ", 15s);
  EXPECT_TRUE(std::regex_search(summary, std::regex("Remote control: \\d+ more operators refused for want of a valid "
                                                    "token in the last 5 s \\(addresses: 1; refused unheard "
                                                    "while their address waited: \\d+\\)$")))
      << summary;
  // Only the operator that showed the right token is announced (its line came before the summary).
  std::string all;
  for (const std::string& line : program.Seen) all += line + "\n";
  EXPECT_NE(all.find("connected from 127.0.0.2"), std::string::npos) << all;
  EXPECT_EQ(all.find("connected from 127.0.0.1"), std::string::npos) << all;
  // The interval may split the attempts on a slow machine: two summaries at most.
  size_t refusalLines = 0;
  for (size_t at = all.find("refused"); at != std::string::npos; at = all.find("refused", at + 1)) ++refusalLines;
  EXPECT_LE(refusalLines, 4u) << all;  // the summary line says "refused" twice
  ::close(other);
}

TEST(RemoteDoor, WithoutATokenOnlyLoopbackListensUnlessAnAddressIsGiven) {
  Program open(std::vector<std::string>{});
  EXPECT_EQ(open.Listening, "Server Listening on 127.0.0.1:" + std::to_string(open.Port));
  RawPeer peer(open.Port);
  peer.Send(kApi5 + "\n");
  EXPECT_EQ(peer.ReadUntil("\n"), kOptions5 + "\n");
  // An address of this machine beyond loopback, if it has one, finds nobody listening.
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in to = *reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(to.sin_addr.s_addr) >> 24) == 127) continue;
    to.sin_port = htons(static_cast<uint16_t>(open.Port));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << a->ifa_name;
    ::close(fd);
  }
  ::freeifaddrs(list);
  // The warning would have come before the listening line.
  EXPECT_EQ(open.P->ReadStderr(200ms).find("warning"), std::string::npos);
}

}  // namespace
}  // namespace brz
