// The floor of the whole-program benchmarks: an MQTT 3.1.1 client on a plain POSIX socket, packets
// encoded by hand, one thread, nothing from the project. It does each benchmark's job as fast as the
// socket allows, so every client's figure can be read against what the socket alone costs.
//
//   raw_mqtt_client pub --port P --topic T [--qos 0|1] [--window 20] [--count N]
//       One publish per standard input line (the line is the payload), or N generated payloads with
//       --count. QoS 1 keeps at most --window publishes unacknowledged. Done when every publish is
//       acknowledged (QoS 1) or written and a PINGREQ round trip shows the broker read them (QoS 0);
//       then prints "done N" and disconnects.
//   raw_mqtt_client sub --port P --topic T [--topic T2 ...] [--count N]
//       Subscribes (QoS 0) and prints "topic payload" per message; exits after N messages.
//   raw_mqtt_client rtt --port P --topic T [--count N]
//       Prints "ready" once subscribed, then publishes each standard input line (QoS 0) and prints
//       "topic payload" for each message that comes back; at end of input it waits for the echoes
//       still due. With --count N it makes N round trips in-process instead (no pipes) and prints
//       the loop's wall seconds, then one round trip in seconds per line.
//
// Every mode gives up after --timeout seconds (default 300). Errors go to standard error, exit 1;
// usage errors exit 2.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxRemaining = 268435455;  // four length bytes
constexpr size_t kChunk = 1 << 16;           // a pipe's worth: one write, one read

// Progress, for the message of a failure.
long gSent = 0;
long gAcked = 0;
long gReceived = 0;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "raw_mqtt_client: %s (sent %ld, acknowledged %ld, received %ld)\n", what.c_str(), gSent,
               gAcked, gReceived);
  std::exit(1);
}

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  std::string port;
  std::vector<std::string> topics;
  int qos = 0;
  long count = -1;
  size_t window = 20;
  double timeout = 300;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "raw_mqtt_client: %s\n"
               "usage: raw_mqtt_client pub|sub|rtt --port P --topic T [--topic T2 ...] [--host H]\n"
               "       [--qos 0|1] [--window W] [--count N] [--timeout S]\n",
               why.c_str());
  std::exit(2);
}

class Deadline {
 public:
  explicit Deadline(double seconds)
      : FEnd(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))) {}

  // What poll may wait, in milliseconds; fails once the time is up.
  int PollMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(FEnd - Clock::now()).count();
    if (left <= 0) Fail("timed out");
    return static_cast<int>(std::min<long long>(left, 1000));
  }

 private:
  Clock::time_point FEnd;
};

// --- encoding --------------------------------------------------------------------------------------

void PutLength(std::string& out, size_t n) {
  do {
    auto byte = static_cast<unsigned char>(n % 128);
    n /= 128;
    if (n) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (n);
}

void PutU16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void PutString(std::string& out, std::string_view s) {
  PutU16(out, static_cast<unsigned>(s.size()));
  out.append(s);
}

void PutPacket(std::string& out, unsigned char type, std::string_view body) {
  out.push_back(static_cast<char>(type));
  PutLength(out, body.size());
  out.append(body);
}

void PutPublish(std::string& out, std::string_view topic, std::string_view payload, int qos, unsigned id) {
  size_t length = 2 + topic.size() + (qos ? 2 : 0) + payload.size();
  if (length > kMaxRemaining) Fail("a payload is too long for one PUBLISH");
  out.push_back(static_cast<char>(0x30 | (qos << 1)));
  PutLength(out, length);
  PutString(out, topic);
  if (qos) PutU16(out, id);
  out.append(payload);
}

unsigned GetU16(std::string_view s, size_t at) {
  if (s.size() < at + 2) Fail("a packet from the broker is too short");
  return (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
}

struct Packet {
  unsigned char header = 0;
  std::string_view body;  // valid until the next read
  unsigned Type() const { return header >> 4; }
};

struct Publish {
  std::string_view topic;
  std::string_view payload;
  int qos = 0;
  unsigned id = 0;
};

Publish DecodePublish(const Packet& p) {
  Publish m;
  m.qos = (p.header >> 1) & 3;
  if (m.qos == 3) Fail("a PUBLISH from the broker has QoS 3");
  unsigned topicLength = GetU16(p.body, 0);
  size_t at = 2 + topicLength;
  if (p.body.size() < at) Fail("a PUBLISH from the broker is too short");
  m.topic = p.body.substr(2, topicLength);
  if (m.qos) {
    m.id = GetU16(p.body, at);
    at += 2;
  }
  m.payload = p.body.substr(at);
  return m;
}

// --- buffers ---------------------------------------------------------------------------------------------

// Bytes read and not yet consumed. Reads go into spare room that is never cleared first (a
// std::string resize would zero it on every read).
class ByteQueue {
 public:
  std::string_view View() const { return {FData.data() + FPos, FLen - FPos}; }
  void Consume(size_t n) { FPos += n; }

  // Room for at least n bytes after the last one; moves the unconsumed bytes to the front first
  // when that frees at least half. Views taken before are invalid afterwards.
  char* Room(size_t n) {
    if (FPos == FLen) {
      FPos = FLen = 0;
    } else if (FPos >= FLen - FPos) {
      std::memmove(FData.data(), FData.data() + FPos, FLen - FPos);
      FLen -= FPos;
      FPos = 0;
    }
    if (FData.size() - FLen < n) FData.resize(FLen + n);
    return FData.data() + FLen;
  }

  void Added(size_t n) { FLen += n; }

 private:
  std::vector<char> FData;
  size_t FPos = 0;
  size_t FLen = 0;
};

// --- standard output -----------------------------------------------------------------------------------

class Output {
 public:
  std::string buf;

  void Flush() {
    size_t at = 0;
    while (at < buf.size()) {
      ssize_t n = ::write(STDOUT_FILENO, buf.data() + at, buf.size() - at);
      if (n < 0) {
        if (errno == EINTR) continue;
        Fail(ErrnoText("writing standard output"));
      }
      at += static_cast<size_t>(n);
    }
    buf.clear();
  }
};

// --- standard input lines ------------------------------------------------------------------------------

enum class Take { Line, Empty, End };

class LineReader {
 public:
  // The next whole line without its newline (valid until the next call), reading more only when
  // standard input has bytes ready, so the caller never blocks here.
  Take Next(std::string_view& line) {
    for (;;) {
      std::string_view have = FBuf.View();
      size_t nl = have.find('\n');
      if (nl != std::string_view::npos) {
        line = have.substr(0, nl);
        FBuf.Consume(nl + 1);
        return Take::Line;
      }
      if (FEnd) {
        if (!have.empty()) {  // a last line without a newline
          line = have;
          FBuf.Consume(have.size());
          return Take::Line;
        }
        return Take::End;
      }
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return Take::Empty;
      Fill();
    }
  }

  // Reads what standard input has (call when poll says it is readable).
  void Fill() {
    char* room = FBuf.Room(kChunk);
    ssize_t n;
    do {
      n = ::read(STDIN_FILENO, room, kChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) Fail(ErrnoText("reading standard input"));
    FBuf.Added(static_cast<size_t>(n));
    if (n == 0) FEnd = true;
  }

 private:
  ByteQueue FBuf;
  bool FEnd = false;
};

// The bench's payloads: 8 digits of the counter and 24 letters.
std::string GeneratedPayload(long i) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%08ld", i);
  return std::string(digits) + "abcdefghijklmnopqrstuvwx";
}

// --- the connection ------------------------------------------------------------------------------------

class Connection {
 public:
  Connection(const Options& o, const Deadline& deadline) : FDeadline(deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &found); rc != 0)
      Fail("resolving " + o.host + ": " + ::gai_strerror(rc));
    std::string why = "no address";
    for (addrinfo* a = found; a && FFd < 0; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        why = ErrnoText("socket");
        continue;
      }
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        FFd = fd;
      } else {
        why = std::strerror(errno);
        ::close(fd);
      }
    }
    ::freeaddrinfo(found);
    if (FFd < 0) Fail("connecting to " + o.host + ":" + o.port + ": " + why);
    int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Non-blocking, so every wait is a poll bounded by the deadline.
    ::fcntl(FFd, F_SETFL, ::fcntl(FFd, F_GETFL) | O_NONBLOCK);

    // CONNECT: "MQTT" level 4, clean session, keep-alive 0 (the floor does no idle work).
    std::string body, out;
    PutString(body, "MQTT");
    body.push_back(4);
    body.push_back(0x02);
    PutU16(body, 0);
    PutString(body, "raw-" + o.mode + "-" + std::to_string(::getpid()));
    PutPacket(out, 0x10, body);
    Send(out);
    Packet p = Await(0x2);
    if (p.body.size() != 2) Fail("malformed CONNACK");
    if (p.body[1] != 0)
      Fail("the broker refused the connection, return code " +
           std::to_string(static_cast<unsigned char>(p.body[1])));
  }

  ~Connection() {
    if (FFd >= 0) ::close(FFd);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int Fd() const { return FFd; }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) Fail(ErrnoText("writing to the broker"));
      pollfd p{FFd, POLLOUT, 0};
      ::poll(&p, 1, FDeadline.PollMs());
    }
  }

  // Reads what the socket has; returns false if nothing was there.
  bool ReadAvailable() {
    char* room = FIn.Room(4 * kChunk);
    ssize_t n;
    do {
      n = ::recv(FFd, room, 4 * kChunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      Fail(ErrnoText("reading from the broker"));
    }
    if (n == 0) Fail("the broker closed the connection");
    FIn.Added(static_cast<size_t>(n));
    return true;
  }

  // Waits until the socket is readable, then reads.
  void WaitAndRead() {
    for (;;) {
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, FDeadline.PollMs()) > 0 && ReadAvailable()) return;
    }
  }

  // The next whole packet already read, if any.
  bool Next(Packet& p) {
    std::string_view have = FIn.View();
    auto* b = reinterpret_cast<const unsigned char*>(have.data());
    size_t length = 0;
    size_t i = 1;
    for (int shift = 0;; shift += 7, ++i) {
      if (i > 4) Fail("malformed remaining length from the broker");
      if (i >= have.size()) return false;
      length |= static_cast<size_t>(b[i] & 0x7F) << shift;
      if (!(b[i] & 0x80)) break;
    }
    size_t head = i + 1;
    if (have.size() < head + length) return false;
    p.header = b[0];
    p.body = have.substr(head, length);
    FIn.Consume(head + length);
    return true;
  }

  // Reads until a packet of the type arrives; anything else on the way is a protocol error.
  Packet Await(unsigned type) {
    Packet p;
    while (!Next(p)) WaitAndRead();
    if (p.Type() != type)
      Fail("expected packet type " + std::to_string(type) + " from the broker, got " + std::to_string(p.Type()));
    return p;
  }

  void Subscribe(const std::vector<std::string>& topics) {
    std::string body, out;
    PutU16(body, 1);
    for (const auto& t : topics) {
      PutString(body, t);
      body.push_back(0);
    }
    PutPacket(out, 0x82, body);
    Send(out);
    Packet p = Await(0x9);
    if (GetU16(p.body, 0) != 1 || p.body.size() != 2 + topics.size()) Fail("malformed SUBACK");
    for (size_t i = 0; i < topics.size(); ++i)
      if (static_cast<unsigned char>(p.body[2 + i]) == 0x80)
        Fail("the broker refused the subscription to " + topics[i]);
  }

  void Ping() {
    Send(std::string_view("\xC0\x00", 2));
    Await(0xD);
  }

  void Disconnect() {
    Send(std::string_view("\xE0\x00", 2));
    ::shutdown(FFd, SHUT_WR);
  }

 private:
  const Deadline& FDeadline;
  int FFd = -1;
  ByteQueue FIn;
};

// Answers what a received PUBLISH asks for (the broker may send above the requested QoS 0 only if it
// breaks the rules, but answering costs nothing) and adds its "topic payload" line.
void Received(const Packet& p, Output& out, std::string& replies) {
  switch (p.Type()) {
    case 0x3: {
      Publish m = DecodePublish(p);
      ++gReceived;
      out.buf.append(m.topic);
      out.buf.push_back(' ');
      out.buf.append(m.payload);
      out.buf.push_back('\n');
      if (m.qos == 1) {
        replies.append("\x40\x02", 2);
        PutU16(replies, m.id);
      } else if (m.qos == 2) {
        replies.append("\x50\x02", 2);
        PutU16(replies, m.id);
      }
      break;
    }
    case 0x6:  // PUBREL of a QoS 2 delivery
      replies.append("\x70\x02", 2);
      PutU16(replies, GetU16(p.body, 0));
      break;
    default:
      Fail("unexpected packet type " + std::to_string(p.Type()) + " from the broker");
  }
}

// --- modes ---------------------------------------------------------------------------------------------

int RunPub(const Options& o) {
  Deadline deadline(o.timeout);
  Connection c(o, deadline);
  const std::string& topic = o.topics[0];
  LineReader in;
  std::string out, generated;
  std::vector<unsigned> inFlight;
  unsigned nextId = 1;
  bool end = false;
  for (;;) {
    // Encode what may go now, a pipe's worth at a time.
    while (!end && out.size() < kChunk && (o.qos == 0 || inFlight.size() < o.window)) {
      std::string_view payload;
      if (o.count >= 0) {
        if (gSent == o.count) {
          end = true;
          break;
        }
        generated = GeneratedPayload(gSent);
        payload = generated;
      } else {
        Take t = in.Next(payload);
        if (t == Take::End) end = true;
        if (t != Take::Line) break;
      }
      unsigned id = 0;
      if (o.qos) {
        id = nextId;
        nextId = nextId == 65535 ? 1 : nextId + 1;
        inFlight.push_back(id);
      }
      PutPublish(out, topic, payload, o.qos, id);
      ++gSent;
    }
    if (!out.empty()) {
      c.Send(out);
      out.clear();
      continue;  // more may be ready at once
    }
    if (end && inFlight.empty()) break;

    bool wantInput = !end && o.count < 0 && (o.qos == 0 || inFlight.size() < o.window);
    pollfd fds[2] = {{c.Fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, wantInput ? 2 : 1, deadline.PollMs()) <= 0) continue;
    if (fds[0].revents && c.ReadAvailable()) {
      Packet p;
      while (c.Next(p)) {
        if (p.Type() != 0x4) Fail("unexpected packet type " + std::to_string(p.Type()) + " from the broker");
        unsigned id = GetU16(p.body, 0);
        auto it = std::find(inFlight.begin(), inFlight.end(), id);
        if (it == inFlight.end()) Fail("PUBACK for packet id " + std::to_string(id) + ", which is not in flight");
        inFlight.erase(it);
        ++gAcked;
      }
    }
    if (wantInput && fds[1].revents) in.Fill();
  }
  // QoS 0 has no acknowledgement: the broker answers a PINGREQ only after reading what came before.
  if (o.qos == 0) c.Ping();
  Output done;
  done.buf = "done " + std::to_string(gSent) + "\n";
  done.Flush();
  c.Disconnect();
  return 0;
}

int RunSub(const Options& o) {
  Deadline deadline(o.timeout);
  Connection c(o, deadline);
  c.Subscribe(o.topics);
  Output out;
  std::string replies;
  while (o.count < 0 || gReceived < o.count) {
    c.WaitAndRead();
    Packet p;
    while ((o.count < 0 || gReceived < o.count) && c.Next(p)) Received(p, out, replies);
    if (!replies.empty()) {
      c.Send(replies);
      replies.clear();
    }
    // One write of everything one read brought.
    out.Flush();
  }
  c.Disconnect();
  return 0;
}

int RunRoundTripsInProcess(const Options& o, Connection& c) {
  const std::string& topic = o.topics[0];
  std::vector<double> trips;
  trips.reserve(static_cast<size_t>(o.count));
  std::string out;
  auto start = Clock::now();
  for (long i = 0; i < o.count; ++i) {
    std::string payload = GeneratedPayload(i);
    out.clear();
    PutPublish(out, topic, payload, 0, 0);
    auto t0 = Clock::now();
    c.Send(out);
    ++gSent;
    for (bool back = false; !back;) {
      Packet p;
      while (!c.Next(p)) c.WaitAndRead();
      if (p.Type() != 0x3) Fail("unexpected packet type " + std::to_string(p.Type()) + " from the broker");
      Publish m = DecodePublish(p);
      if (m.qos) Fail("the broker delivered above the subscribed QoS 0");
      ++gReceived;
      back = m.topic == topic && m.payload == payload;
    }
    trips.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  Output report;
  char line[32];
  std::snprintf(line, sizeof line, "%.6f\n", wall);
  report.buf = line;
  for (double t : trips) {
    std::snprintf(line, sizeof line, "%.9f\n", t);
    report.buf.append(line);
  }
  report.Flush();
  c.Disconnect();
  return 0;
}

int RunRoundTrips(const Options& o) {
  Deadline deadline(o.timeout);
  Connection c(o, deadline);
  c.Subscribe({o.topics[0]});
  if (o.count >= 0) return RunRoundTripsInProcess(o, c);
  Output out;
  out.buf = "ready\n";
  out.Flush();
  LineReader in;
  std::string send, replies;
  for (;;) {
    std::string_view line;
    Take t;
    while ((t = in.Next(line)) == Take::Line) {
      PutPublish(send, o.topics[0], line, 0, 0);
      ++gSent;
    }
    if (!send.empty()) {
      c.Send(send);
      send.clear();
    }
    if (t == Take::End && gReceived >= gSent) break;
    pollfd fds[2] = {{c.Fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    bool wantInput = t != Take::End;
    if (::poll(fds, wantInput ? 2 : 1, deadline.PollMs()) <= 0) continue;
    if (fds[0].revents && c.ReadAvailable()) {
      Packet p;
      while (c.Next(p)) Received(p, out, replies);
      if (!replies.empty()) {
        c.Send(replies);
        replies.clear();
      }
      out.Flush();
    }
    if (wantInput && fds[1].revents) in.Fill();
  }
  c.Disconnect();
  return 0;
}

long ParseNumber(const std::string& flag, const char* text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end || v < low || v > high) Usage("bad value for " + flag + ": " + text);
  return v;
}

Options Parse(int argc, char** argv) {
  Options o;
  if (argc < 2) Usage("no mode");
  o.mode = argv[1];
  if (o.mode != "pub" && o.mode != "sub" && o.mode != "rtt") Usage("unknown mode " + o.mode);
  for (int i = 2; i < argc; i += 2) {
    std::string flag = argv[i];
    if (i + 1 >= argc) Usage(flag + " needs a value");
    const char* v = argv[i + 1];
    if (flag == "--host") {
      o.host = v;
    } else if (flag == "--port") {
      o.port = std::to_string(ParseNumber(flag, v, 1, 65535));
    } else if (flag == "--topic") {
      if (!*v || std::strlen(v) > 65535) Usage("bad topic");
      o.topics.emplace_back(v);
    } else if (flag == "--qos") {
      o.qos = static_cast<int>(ParseNumber(flag, v, 0, 1));
    } else if (flag == "--window") {
      o.window = static_cast<size_t>(ParseNumber(flag, v, 1, 65535));
    } else if (flag == "--count") {
      o.count = ParseNumber(flag, v, 0, 1L << 40);
    } else if (flag == "--timeout") {
      o.timeout = static_cast<double>(ParseNumber(flag, v, 1, 86400));
    } else {
      Usage("unknown option " + flag);
    }
  }
  if (o.port.empty()) Usage("--port is required");
  if (o.topics.empty()) Usage("--topic is required");
  if (o.mode != "sub" && o.topics.size() > 1) Usage(o.mode + " takes one --topic");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  if (o.mode == "pub") return RunPub(o);
  if (o.mode == "sub") return RunSub(o);
  return RunRoundTrips(o);
}
