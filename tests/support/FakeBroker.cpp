/*
 * Plays the broker side of one MQTT connection over loopback TCP for tests. The constructor
 * listens on a kernel-chosen port, and Accept adopts one client at a time. Received bytes collect
 * in FPending, and TakePacket cuts whole packets from it by reading the remaining-length header.
 * NextPacket, NextPacketOfType and PacketsWithin add deadlines on top of Fill and TakePacket,
 * while Send and SendSplit write raw bytes back. SplitConnect separates the client identifier from
 * a CONNECT packet so the rest can be compared on its own.
 */
#include "tests/support/FakeBroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace brz::test {

namespace {

// Length of the whole packet at the start of the bytes, or 0 while its header is incomplete.
size_t PacketLength(const Bytes& bytes) {
  // Position 1 skips the type byte of the fixed header. For example, 30 05 followed by five bytes
  // gives position 2 and value 5, so the packet is 7 bytes long.
  size_t position = 1, value = 0;
  switch (ReadPeerVarInteger(bytes, position, value)) {
    case PeerVarInteger::Complete: return position + value;
    case PeerVarInteger::NeedMore: return 0;
    case PeerVarInteger::Malformed: break;
  }
  throw std::runtime_error("client sent a malformed remaining length");
}

// The variable byte integer at position of a whole packet (a cut-off or malformed one is a fault of the
// test's bytes).
size_t VarIntegerAt(const Bytes& packet, size_t& position) {
  size_t value = 0;
  if (ReadPeerVarInteger(packet, position, value) != PeerVarInteger::Complete)
    throw std::out_of_range("no whole variable byte integer in the packet");
  return value;
}

}  // namespace

FakeBroker::FakeBroker() {
  FListen = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (::bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(FListen, 8) != 0)
    throw std::runtime_error("fake broker cannot listen");
  socklen_t length = sizeof address;
  ::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length);
  FPort = ntohs(address.sin_port);
}

FakeBroker::~FakeBroker() {
  CloseClient();
  if (FListen >= 0) ::close(FListen);
}

std::string FakeBroker::Url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(FPort);
}

bool FakeBroker::Accept(std::chrono::milliseconds timeout) {
  pollfd wait{FListen, POLLIN, 0};
  if (::poll(&wait, 1, static_cast<int>(timeout.count())) <= 0) return false;
  const int client = ::accept(FListen, nullptr, nullptr);
  if (client < 0) return false;
  // An earlier client is closed only once a new one has arrived. FClosed and FPending are reset so
  // nothing from the old connection is taken as the new one's.
  CloseClient();
  // Turning off the Nagle delay makes short packets go out at once.
  int yes = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  FClient = client;
  FClosed = false;
  FPending.clear();
  return true;
}

// Receives until FPending holds at least one whole packet. It returns false if the client is gone,
// has closed, or the deadline passes first. A poll that times out loops back so the deadline check
// ends the wait.
bool FakeBroker::Fill(std::chrono::steady_clock::time_point deadline) {
  auto complete = [this] {
    const size_t length = PacketLength(FPending);
    return length != 0 && FPending.size() >= length;
  };
  while (!complete()) {
    if (FClient < 0 || FClosed) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{FClient, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t buffer[4096];
    const ssize_t count = ::recv(FClient, buffer, sizeof buffer, 0);
    // A recv of 0 is the peer's orderly close; either way the connection counts as closed from
    // here on.
    if (count <= 0) {
      FClosed = true;
      return false;
    }
    FPending.insert(FPending.end(), buffer, buffer + count);
  }
  return true;
}

// Throws through PacketLength if the buffered header is malformed; otherwise FPending is left
// untouched until a packet is whole.
std::optional<Bytes> FakeBroker::TakePacket() {
  const size_t length = PacketLength(FPending);
  if (length == 0 || FPending.size() < length) return std::nullopt;
  Bytes packet(FPending.begin(), FPending.begin() + static_cast<std::ptrdiff_t>(length));
  FPending.erase(FPending.begin(), FPending.begin() + static_cast<std::ptrdiff_t>(length));
  return packet;
}

std::optional<Bytes> FakeBroker::NextPacket(std::chrono::milliseconds timeout) {
  // Buffered packets are taken first, because one recv can carry several and waiting on the socket
  // for them would time out.
  if (auto packet = TakePacket()) return packet;
  Fill(std::chrono::steady_clock::now() + timeout);
  return TakePacket();
}

std::optional<Bytes> FakeBroker::NextPacketOfType(uint8_t aType, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto packet = NextPacket(left);
    if (!packet) return std::nullopt;
    // The packet type is the high nibble of the first byte, e.g. 0x82 >> 4 gives 8. Packets of
    // other types are dropped, not kept for later calls.
    if ((*packet)[0] >> 4 == aType) return packet;
  }
  return std::nullopt;
}

std::vector<Bytes> FakeBroker::PacketsWithin(std::chrono::milliseconds window) {
  std::vector<Bytes> packets;
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto packet = NextPacket(left);
    // Stops early once nothing more arrives in the remaining time or the client has closed.
    if (!packet) break;
    packets.push_back(*packet);
  }
  return packets;
}

void FakeBroker::Send(const Bytes& bytes) {
  size_t sent = 0;
  while (FClient >= 0 && sent < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE. Errors
    // end the send silently, and the loop continues partial sends.
    const ssize_t count = ::send(FClient, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return;
    sent += static_cast<size_t>(count);
  }
}

// cuts are ascending absolute offsets into bytes. For example, five bytes with cuts {1, 3} go out
// as [0,1), [1,3) and [3,5), with a 50 ms pause after each of the first two pieces.
void FakeBroker::SendSplit(const Bytes& bytes, const std::vector<size_t>& cuts) {
  size_t start = 0;
  for (size_t cut : cuts) {
    Send(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    start = cut;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Send(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end()));
}

void FakeBroker::CloseClient() {
  // FClosed is left as it was; WaitClientClosed then stops at once because FClient is -1.
  if (FClient >= 0) ::close(FClient);
  FClient = -1;
}

bool FakeBroker::WaitClientClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls in 20 ms slices. Bytes that still arrive are kept in FPending so packets sent before the
  // close can still be taken.
  while (FClient >= 0 && !FClosed && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{FClient, POLLIN, 0};
    if (::poll(&wait, 1, 20) <= 0) continue;
    uint8_t buffer[4096];
    const ssize_t count = ::recv(FClient, buffer, sizeof buffer, 0);
    if (count <= 0) FClosed = true;
    else FPending.insert(FPending.end(), buffer, buffer + count);
  }
  // True only if an end of stream or a receive error was seen, not merely because the deadline
  // passed.
  return FClosed;
}

ConnectPacket SplitConnect(const Bytes& packet) {
  size_t position = 1;
  // Only how many bytes the header length spans matters here, not its value.
  VarIntegerAt(packet, position);  // past the remaining length
  position += 6;             // protocol name "MQTT"
  const uint8_t level = packet.at(position);
  position += 4;             // level, flags, keep alive
  // Only level 5 carries a property block before the payload, prefixed by its own variable byte
  // integer length.
  if (level == 5) {
    const size_t properties = VarIntegerAt(packet, position);
    position += properties;  // CONNECT properties
  }
  // The client identifier is a big-endian 16-bit length followed by that many bytes, e.g. 00 03
  // followed by three bytes gives a three-byte id.
  const size_t length = static_cast<size_t>(packet.at(position)) << 8 | packet.at(position + 1);
  ConnectPacket result;
  result.ClientId.assign(packet.begin() + static_cast<std::ptrdiff_t>(position + 2),
                         packet.begin() + static_cast<std::ptrdiff_t>(position + 2 + length));
  // WithoutClientId keeps everything before the length prefix and everything after the identifier,
  // dropping the prefix too. The fixed header is copied as received.
  result.WithoutClientId.assign(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(position));
  result.WithoutClientId.insert(result.WithoutClientId.end(),
                                packet.begin() + static_cast<std::ptrdiff_t>(position + 2 + length), packet.end());
  return result;
}

}  // namespace brz::test
