/*
 * Implements the server side of one accepted connection. A replay wrapper serves bytes handed back
 * during classification before anything new from the socket. The connection stores the upgrade
 * request, answers the opening handshake and then passes framing to FCore. Classification calls
 * SetRequest. DoHandshake then parses the stored lines, chooses the subprotocol, checks the
 * origin, writes the response and calls Enable. From then on ReadWebSocketStep and the frame
 * writers go through FCore. FServerLock guards the strings, the URL cache and the channel set, and
 * atomics hold the flags the server sets.
 */
#include "server/TbrzWSConnectionServer.h"

#include <algorithm>
#include <chrono>

#include "common/Encoding.h"
#include "common/HttpRequest.h"
#include "common/Memory.h"
#include "common/Text.h"
#include "transport/TbrzWSException.h"

namespace brz {

namespace {

// Monotonic time for FAcceptedAt. WallMs below uses the system clock for FEnabledAt instead.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void TbrzReplayIOHandler::Unread(const TBytes& bytes) {
  std::lock_guard<std::mutex> guard(FReplayLock);
  // Inserting at the front puts these bytes before any replay still waiting, so the most recent
  // Unread is read first.
  FReplay.insert(FReplay.begin(), bytes.begin(), bytes.end());
}

ssize_t TbrzReplayIOHandler::Read(void* buffer, size_t size) {
  {
    std::lock_guard<std::mutex> guard(FReplayLock);
    if (!FReplay.empty()) {
      // While replay remains, a read serves only from it and does not top up from the socket, so
      // it may return fewer than size bytes.
      size_t n = std::min(size, FReplay.size());
      std::copy_n(FReplay.begin(), n, static_cast<uint8_t*>(buffer));
      FReplay.erase(FReplay.begin(), FReplay.begin() + static_cast<std::ptrdiff_t>(n));
      return static_cast<ssize_t>(n);
    }
  }
  // The replay lock is released first, so an Unread is never blocked behind a read that waits on
  // the wrapped handler.
  return FInner->Read(buffer, size);
}

bool TbrzReplayIOHandler::Readable(int ms) {
  // Replayed bytes count as readable at once, without waiting on the socket.
  if (Pending() > 0) return true;
  return FInner->Readable(ms);
}

size_t TbrzReplayIOHandler::Pending() {
  {
    std::lock_guard<std::mutex> guard(FReplayLock);
    // While replay remains, its size alone is reported; the wrapped handler's pending count is not
    // added.
    if (!FReplay.empty()) return FReplay.size();
  }
  return FInner->Pending();
}

// Server frames go out unmasked and incoming frames must be masked. The inflate limit equals the
// message limit, so a compressed message cannot decompress past kMaxMessageSize.
TbrzWSConnectionServer::TbrzWSConnectionServer() : FCore(*this, *this) {
  FCore.Extensions().SetMode(TwsApplicationMode::appServer);
  FCore.SetMasked(false);
  FCore.SetRequireMasked(true);
  FCore.SetMaxMessageSize(kMaxMessageSize);
  FCore.Extensions().SetMaxInflatedSize(kMaxMessageSize);
  FAcceptedAt = NowMs();
}

std::string TbrzWSConnectionServer::ServerOriginsAllowed() const {
  std::lock_guard<std::mutex> guard(FServerLock);
  return FServerOriginsAllowed;
}

void TbrzWSConnectionServer::SetServerOriginsAllowed(const std::string& value) {
  std::lock_guard<std::mutex> guard(FServerLock);
  FServerOriginsAllowed = value;
}

void TbrzWSConnectionServer::SetIPVersion(TwsIPVersion value) {
  std::lock_guard<std::mutex> guard(FCacheLock);
  FIPVersion = value;
  FIPVersionKnown = true;
}

// The request itself is only touched on the context thread. Only the URL cache is reset under the
// lock, so the next GetURL parses the new lines.
void TbrzWSConnectionServer::SetRequest(std::vector<std::string> lines, TBytes rest) {
  FRequest = std::move(lines);
  FRequestRest = std::move(rest);
  std::lock_guard<std::mutex> guard(FServerLock);
  FURLKnown = false;
}

std::string TbrzWSConnectionServer::GetURL() {
  std::lock_guard<std::mutex> guard(FServerLock);
  if (!FURLKnown) {
    // The target is parsed once per stored request and served from FURL afterwards.
    FURL = RequestTarget(FRequest);
    FURLKnown = true;
  }
  return FURL;
}

void TbrzWSConnectionServer::Subscribe(const std::string& channel) {
  {
    // The subscription lock is always taken before FServerLock. OnSubscription runs after both are
    // released, so a handler may take them again. A duplicate channel returns without a callback.
    TbrzLock list(CS(kCSSubscriptions));
    std::lock_guard<std::mutex> guard(FServerLock);
    if (!FChannels.insert(channel).second) return;
  }
  if (OnSubscription) OnSubscription(Self(), channel, true);
}

void TbrzWSConnectionServer::UnSubscribe(const std::string& channel) {
  {
    TbrzLock list(CS(kCSSubscriptions));
    std::lock_guard<std::mutex> guard(FServerLock);
    // Removing a channel that was never subscribed raises no callback.
    if (FChannels.erase(channel) == 0) return;
  }
  if (OnSubscription) OnSubscription(Self(), channel, false);
}

bool TbrzWSConnectionServer::Subscribed(const std::string& channel) const {
  std::lock_guard<std::mutex> guard(FServerLock);
  return FChannels.count(channel) > 0;
}

std::vector<std::string> TbrzWSConnectionServer::Channels() const {
  std::lock_guard<std::mutex> guard(FServerLock);
  return {FChannels.begin(), FChannels.end()};
}

std::string TbrzWSConnectionServer::TextTerminator() const {
  std::lock_guard<std::mutex> guard(FServerLock);
  return FTextTerminator;
}

void TbrzWSConnectionServer::SetTextTerminator(const std::string& value) {
  std::lock_guard<std::mutex> guard(FServerLock);
  FTextTerminator = value;
}

void TbrzWSConnectionServer::WriteData(const std::string& text, int size, TwsStreaming streaming) {
  // Only raw TCP gets the terminator; the other transports already frame each message.
  if (Transport() == TwsTransport::trpTCP) {
    std::string terminator = TextTerminator();
    if (!terminator.empty()) return TbrzWSConnection_Socket::WriteData(text + terminator, size, streaming);
  }
  TbrzWSConnection_Socket::WriteData(text, size, streaming);
}

void TbrzWSConnectionServer::SyncSettings() {
  // Copied on every handshake and read step, so changes made on the base connection apply from the
  // next step.
  FCore.SetValidateUTF8(ValidateUTF8());
  FCore.SetFragmentedMessages(FragmentedMessages());
}

void TbrzWSConnectionServer::WriteResponse(const std::vector<std::string>& lines, const TBytes& answer) {
  auto s = Socket();
  if (!s) return;
  std::string text = SerializeHeaderLines(lines);
  // Header and answer leave in one write.
  text.append(reinterpret_cast<const char*>(answer.data()), answer.size());
  // FSendBytes counts the header and the Hixie-76 answer together.
  s->WriteBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  FSendBytes += static_cast<int64_t>(text.size());
}

void TbrzWSConnectionServer::DoHandshake() {
  SyncSettings();
  // A fresh parser, so nothing from an earlier request survives.
  FHandshake = TbrzWSHandShakeServer();
  FHandshake.Parse(FRequest, std::string_view(reinterpret_cast<const char*>(FRequestRest.data()), FRequestRest.size()));
  SetSpecification(FHandshake.GetSpecification());

  if (FHandshake.FIsProtocols) {
    try {
      // When SelectSubProtocol throws, the refusal text is written first and the exception is
      // rethrown, so the caller still ends the connection.
      SetProtocol(SelectSubProtocol(FHandshake.FProtocols, Protocol()));
    } catch (const TbrzWSException&) {
      // The peer learns why before the close instead of seeing the socket end without an answer.
      const std::string refusal = SubProtocolRefusal(FHandshake.FProtocols, Protocol());
      if (auto s = Socket())
        RunQuietly([&] { s->WriteBytes(reinterpret_cast<const uint8_t*>(refusal.data()), refusal.size()); });
      throw;
    }
  } else {
    SetProtocol(std::string());
  }
  // The origin is checked only when the request carried an Origin header.
  if (FHandshake.FIsOrigin) CheckOrigin(ServerOriginsAllowed(), FHandshake.FOrigin);
  FCore.Extensions().DecodeExtensions(FHandshake.FExtensions);

  std::vector<std::string> lines;
  TBytes answer;
  if (Specification() == TwsSpecification::spHixie76) {
    // A transport already chosen is kept; only an undefined one is set from the specification.
    if (Transport() == TwsTransport::trpUndefined) SetTransport(TwsTransport::trpHixie76);
    lines = Hixie76ResponseLines(FHandshake, Protocol());
    answer = Hixie76Answer(FHandshake.FKey1, FHandshake.FKey2, HexToBytes(FHandshake.FKey3));
  } else {
    if (Transport() == TwsTransport::trpUndefined) SetTransport(TwsTransport::trpRFC6455);
    std::vector<std::string> extensionLines;
    FCore.Extensions().WriteHeader(extensionLines);
    lines = RFC6455ResponseLines(FHandshake.FKey, Protocol(), extensionLines);
  }
  // OnHandshake receives the lines by reference and may change them before they are written.
  if (OnHandshake) OnHandshake(Self(), lines);
  WriteResponse(lines, answer);
  Enable();
  // When an authentication close code is set, the connection is enabled and then at once closed
  // with that code.
  if (AuthenticationCloseCode() != kCloseNormal) Close(AuthenticationCloseCode());
}

void TbrzWSConnectionServer::Enable() {
  // OnEnabling runs before SetEnabled, so the handler finishes before other writers can see the
  // connection.
  if (OnEnabling) OnEnabling(Self());
  FEnabledAt = WallMs();
  SetEnabled(true);
  if (OnUpdate) OnUpdate(Self());
}

void TbrzWSConnectionServer::ReadWebSocketStep() {
  SyncSettings();
  FCore.ReadStep();
}

void TbrzWSConnectionServer::WriteFrameText(const std::string& text, int size, TwsStreaming streaming) {
  FCore.WriteText(text, size, streaming);
}

void TbrzWSConnectionServer::WriteFrameStream(TbrzMemoryStream& stream, int size, TwsStreaming streaming) {
  FCore.WriteStream(stream, size, streaming);
}

void TbrzWSConnectionServer::Close(int aCloseCode) {
  // A raw TCP peer has no close frame, so the base socket close is used.
  if (Transport() == TwsTransport::trpTCP) return TbrzWSConnection_Socket::Close(aCloseCode);
  FCore.Close(aCloseCode);
}

}  // namespace brz
