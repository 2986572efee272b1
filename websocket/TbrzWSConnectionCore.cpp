/*
 * Carries one connection's WebSocket traffic: the opening handshake, the reading of frames, and
 * the writing of messages, pings and close frames. SendHandshakeRequest stores a fresh key and
 * writes the request. ReadHandshakeResponse is then called as bytes arrive and checks the reply
 * against that key. After that, each ReadStep feeds buffered bytes to the frame reader (or the
 * Hixie-76 reader), which calls back the WS* methods. Every frame is queued on the socket while
 * the owner's CS lock is held and sent after the lock is released. Pings are timed and matched
 * against pongs. Outbound items parked at levels 0 to 2 wait until the reader wakes and calls
 * FlushQueues. Key, handshake, close reason and queue options are shared across threads under
 * FStateLock.
 */
#include "websocket/TbrzWSConnectionCore.h"

#include <algorithm>
#include <chrono>

#include "common/Memory.h"
#include "common/Text.h"
#include "transport/TbrzSocketErrors.h"
#include "transport/TbrzWSException.h"
#include "websocket/TbrzWSFrameMessages.h"

namespace brz {

namespace {

// Wall-clock milliseconds, the same clock the heartbeat check reads; a ping time of 0 stands for
// "never".
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A view of the string's bytes, valid only while that string lives unchanged.
const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

}  // namespace

TbrzWSConnectionCore::TbrzWSConnectionCore(TbrzTCPConnection_Base& owner, IbrzWSConnectionHost& host)
    : FOwner(owner), FHost(host), FReader(*this, this), FHixie76Reader(*this) {
  // Duplicates are accepted, so an equal item parked twice is kept twice.
  for (auto* q : {&FQueueLevel0, &FQueueLevel1, &FQueueLevel2}) q->SetDuplicates(TDuplicates::dupAccept);
}

void TbrzWSConnectionCore::SetQueueOptions(const TbrzWSQueueOptions& value) {
  // Options are replaced and read whole under the lock; QueueOptions returns a copy, so a caller
  // never sees half of an update.
  std::lock_guard<std::mutex> guard(FStateLock);
  FQueueOptions = value;
}

TbrzWSQueueOptions TbrzWSConnectionCore::QueueOptions() const {
  std::lock_guard<std::mutex> guard(FStateLock);
  return FQueueOptions;
}

std::string TbrzWSConnectionCore::Key() const {
  std::lock_guard<std::mutex> guard(FStateLock);
  return FKey;
}

std::shared_ptr<const TbrzWSHandShakeClient> TbrzWSConnectionCore::Handshake() const {
  std::lock_guard<std::mutex> guard(FStateLock);
  return FHandshake;
}

std::string TbrzWSConnectionCore::CloseReason() const {
  std::lock_guard<std::mutex> guard(FStateLock);
  return FCloseReason;
}

bool TbrzWSConnectionCore::IsRFC6455() const {
  // Frames are spoken unless the transport is raw TCP or SSE or the specification is Hixie-76.
  TwsTransport t = FOwner.Transport();
  return t != TwsTransport::trpTCP && t != TwsTransport::trpSSE && FOwner.Specification() != TwsSpecification::spHixie76;
}

// --- Handshake ---

void TbrzWSConnectionCore::SendHandshakeRequest(TbrzWSHandshakeRequest request,
                                                const std::function<void(std::vector<std::string>&)>& onHeaders) {
  // A new key for each request; it is stored and the earlier reply cleared before anything is
  // written, so the reply is checked against this key only.
  std::string key = NewWebSocketKey();
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    FKey = key;
    FHandshake.reset();
  }
  // The header reader starts empty, so lines of an earlier response are not mixed into this one.
  FHeaderReader.Reset();
  request.Key = key;
  request.Protocol = FOwner.Protocol();
  FExtensions.WriteHeader(request.ExtensionLines);
  std::vector<std::string> lines = BuildHandshakeRequest(request);
  // The hook may edit, add or drop lines before they are serialised.
  if (onHeaders) onHeaders(lines);
  std::string text = SerializeHeaderLines(lines);
  auto s = FOwner.Socket();
  // Without a socket nothing is written and no bytes are counted.
  if (!s) return;
  s->WriteBytes(Bytes(text), text.size());
  FHost.AddSentBytes(static_cast<int64_t>(text.size()));
}

TbrzWSHandshakeProgress TbrzWSConnectionCore::ReadHandshakeResponse(bool canRedirect) {
  // Complete stays false while the header is unfinished; the caller calls again when more bytes
  // are buffered.
  TbrzWSHandshakeProgress progress;
  auto s = FOwner.Socket();
  if (!s) return progress;
  // One byte at a time, so whatever follows the empty line stays buffered for the frame reader.
  while (!FHeaderReader.Complete() && s->BufferedCount() > 0) {
    TBytes b = s->ReadBuffered(1);
    if (b.empty()) break;
    FHost.AddReceivedBytes(1);
    FHeaderReader.Feed(b.data(), b.size());
  }
  if (!FHeaderReader.Complete()) return progress;
  // The key is read under the lock, so verification uses the key this connection sent.
  auto response = std::make_shared<TbrzWSHandShakeClient>(ParseHandshakeResponse(FHeaderReader.Lines()));
  std::string key;
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    FHandshake = response;
    key = FKey;
  }
  TbrzWSHandshakeVerdict verdict = AcceptHandshakeResponse(*response, key, FOwner.Protocol(), canRedirect);
  progress.Complete = true;
  // A redirect leaves protocol and extensions untouched and hands the location back to the caller.
  if (verdict.Redirect) {
    progress.Redirect = true;
    progress.Location = verdict.Location;
    return progress;
  }
  // The protocol the server accepted replaces the requested one, and the negotiated extensions are
  // set up.
  FOwner.SetProtocol(verdict.Protocol);
  FExtensions.DecodeExtensions(verdict.Extensions);
  return progress;
}

// --- Reading ---

void TbrzWSConnectionCore::ResetReadState() {
  FReader.Reset();
  FHixie76Reader.Reset();
}

void TbrzWSConnectionCore::ReadStep() {
  auto s = FOwner.Socket();
  if (!s) return;
  // At most kReadChunkSize bytes per step; for example, with 10 bytes buffered and a larger chunk
  // size, the step takes exactly 10.
  size_t n = std::min(s->BufferedCount(), kReadChunkSize);
  TBytes chunk = n > 0 ? s->ReadBuffered(n) : TBytes();
  // A step that obtains nothing ends the connection rather than spinning.
  if (chunk.empty()) {
    FOwner.SetDisconnected(true);
    return;
  }
  FHost.AddReceivedBytes(static_cast<int64_t>(chunk.size()));
  if (FOwner.Specification() == TwsSpecification::spHixie76) {
    FHixie76Reader.Feed(chunk.data(), chunk.size());
    return;
  }
  // Reader options are copied from the atomics on every step, so a changed setting applies from
  // the next chunk.
  TbrzWSReaderOptions& options = FReader.Options();
  options.RequireMasked = FRequireMasked.load();
  options.ValidateUTF8 = FValidateUTF8.load();
  options.FragmentedMessages = FFragmentedMessages.load();
  options.MaxMessageSize = FMaxMessageSize.load();
  FReader.Feed(chunk.data(), chunk.size());
}

void TbrzWSConnectionCore::AfterDelivery() {
  // Once a handler has dropped the connection or marked it for disconnect, the reader is stopped
  // so it delivers nothing more.
  if (FOwner.Disconnected() || FOwner.MustDisconnect()) {
    FReader.Stop();
  }
}

void TbrzWSConnectionCore::WSText(const std::string& text) {
  // The component's handler stores the text; without one the connection keeps it itself.
  if (FOwner.OnMessage) {
    FOwner.OnMessage(FOwner.Self(), text);
  } else {
    FOwner.SetMsgReceived(text);
  }
  AfterDelivery();
}

void TbrzWSConnectionCore::WSBinary(TbrzMemoryStream& data) {
  // Rewound so the handler reads the message from its start.
  data.SetPosition(0);
  if (FOwner.OnBinary) FOwner.OnBinary(FOwner.Self(), data);
  AfterDelivery();
}

void TbrzWSConnectionCore::WSFragment(TbrzMemoryStream& data, TOpcode opCode, bool continuation) {
  if (FOwner.OnFragmented) FOwner.OnFragmented(FOwner.Self(), data, opCode, continuation);
  AfterDelivery();
}

void TbrzWSConnectionCore::WSPing(const TBytes& payload) {
  // Answered at once from the read thread, under the main lock like every frame.
  WriteFrame(TOpcode::opPong, true, false, payload.data(), payload.size());
}

void TbrzWSConnectionCore::WSPong(const std::string& text) {
  // The pong time is recorded even when the pong matches no ping.
  FLastPong = NowMs();
  bool mismatch = false;
  {
    std::lock_guard<std::mutex> guard(FPingLock);
    // With no pings pending, any pong is accepted silently. Otherwise the first pending ping with
    // the same text is removed: with "a" and "b" pending, a pong "b" leaves "a" pending.
    if (!FPings.empty()) {
      auto it = std::find_if(FPings.begin(), FPings.end(), [&text](const PingItem& p) { return p.Text == text; });
      if (it != FPings.end()) {
        FPings.erase(it);
        FOwner.SetPong(text);
      } else {
        mismatch = true;
      }
    }
  }
  // A pong must answer one of the pings still pending.
  if (mismatch) WSViolation(msg::kWSPongMismatch, kWSCloseNormal);
}

void TbrzWSConnectionCore::WSClose(int code, const std::string& reason) {
  // Code and reason are stored before the disconnect, so its handlers can read them.
  FOwner.SetCloseCode(code);
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    FCloseReason = reason;
  }
  FOwner.SetDisconnected(true);
  FOwner.Disconnect(std::string(), kWSCloseNormal);
}

void TbrzWSConnectionCore::WSViolation(const std::string& message, int closeCode) {
  // The reader's own close code, when it set one, overrides the connection's.
  FReader.Stop();
  if (FReader.CloseCode() != 0) FOwner.SetCloseCode(FReader.CloseCode());
  // A peer sending more than we take is told why (1009) before the connection ends.
  const bool tellPeer = FOwner.CleanDisconnect() || closeCode == kWSCloseTooBig;
  // With exceptions on, the close frame (if any) goes first, then the throw carries the message to
  // OnException.
  if (FOwner.RaiseDisconnectExceptions()) {
    // Reported first (OnException), then the component drops the connection (OnDisconnect).
    if (tellPeer) RunQuietly([&] { SendCloseFrame(closeCode); });
    throw TbrzWSException(message);
  }
  // With exceptions off, the frame is sent here only for a too-big violation without
  // CleanDisconnect; the connection is then closed with closeCode.
  if (tellPeer && !FOwner.CleanDisconnect()) RunQuietly([&] { SendCloseFrame(closeCode); });
  FOwner.SetDisconnected(true);
  FOwner.Disconnect(std::string(), closeCode);
}

void TbrzWSConnectionCore::Compress(TbrzMemoryStream& stream) {
  TBytes bytes = stream.ToBytes();
  FExtensions.WriteStream(bytes);
  stream.LoadFromBytes(bytes);
}

void TbrzWSConnectionCore::Decompress(TbrzMemoryStream& stream) {
  // Only a message the extension marked as compressed is inflated; any other is left as received.
  if (!FExtensions.MessageCompressed()) return;
  TBytes bytes = stream.ToBytes();
  FExtensions.ReadStream(bytes);
  stream.LoadFromBytes(bytes);
}

// --- Writing ---

void TbrzWSConnectionCore::WriteBytes(const uint8_t* data, size_t count) {
  // Without a socket the write is skipped; a failing write is rethrown as TbrzWSException, and
  // bytes are counted only after success.
  auto s = FOwner.Socket();
  if (!s) return;
  try {
    s->WriteBytes(data, count);
  } catch (const std::exception& e) {
    throw TbrzWSException(FormatMsg(msg::kWSErrorWriting, e.what()));
  }
  FHost.AddSentBytes(static_cast<int64_t>(count));
}

uint64_t TbrzWSConnectionCore::QueueFrame(TOpcode opCode, bool fin, bool rsv1, const uint8_t* payload, size_t count) {
  // Returns 0 when there is no socket, which SendQueued treats as nothing to send. Callers hold
  // the owner's CS lock, so mask keys follow queue order. Bytes are counted when queued, not when
  // sent.
  auto s = FOwner.Socket();
  if (!s) return 0;
  std::array<uint8_t, 4> key{};
  if (FMasked) key = FMaskGenerator.Next();
  TBytes frame = BuildWSFrame(opCode, fin, rsv1, payload, count, FMasked ? &key : nullptr);
  FHost.AddSentBytes(static_cast<int64_t>(frame.size()));
  return s->QueueBytes(frame.data(), frame.size());
}

void TbrzWSConnectionCore::SendQueued(uint64_t mark) {
  auto s = FOwner.Socket();
  // The mark is the one the socket returned for the last queued frame; sending up to it pushes out
  // every frame queued with it.
  if (!s || mark == 0) return;
  try {
    s->SendQueued(mark);
  } catch (const std::exception& e) {
    throw TbrzWSException(FormatMsg(msg::kWSErrorWriting, e.what()));
  }
}

void TbrzWSConnectionCore::WriteFrame(TOpcode opCode, bool fin, bool rsv1, const uint8_t* payload, size_t count) {
  uint64_t mark = 0;
  {
    // Mask keys are drawn in the order the frames are queued.
    TbrzLock guard(FOwner.CS());
    mark = QueueFrame(opCode, fin, rsv1, payload, count);
  }
  SendQueued(mark);
}

void TbrzWSConnectionCore::SendMessage(TOpcode opCode, const uint8_t* data, size_t count, size_t cutLength, int size,
                                       TwsStreaming streaming) {
  uint64_t mark = 0;
  {
    // One message is queued under the main lock from its first to its last fragment: data frames of
    // two callers must never interleave (only control frames may come between fragments), and the
    // compressor sees messages in the order they leave. The write itself happens after the lock.
    TbrzLock guard(FOwner.CS());
    // A size of 0 or below gives a fragment size of 0.
    size_t fragmentSize = size > 0 ? static_cast<size_t>(size) : 0;
    // Only whole messages are compressed, once, with RSV1 on their first frame; pieces written by
    // separate calls go out plain, which every peer accepts.
    if (streaming == TwsStreaming::stmNone && FExtensions.Active()) {
      TBytes compressed(data, data + count);
      try {
        FExtensions.WriteStream(compressed);
      } catch (const std::exception& e) {
        throw TbrzWSException(FormatMsg(msg::kWSErrorDeflating, e.what()));
      }
      // For compressed data, count and cut length are both the compressed size.
      auto frames = PlanWSMessage(opCode, compressed.size(), compressed.size(), fragmentSize, streaming);
      for (size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        // RSV1 is set on the first frame only, and the mark of the last frame is kept for the
        // send.
        mark = QueueFrame(f.OpCode, f.Fin, i == 0, compressed.data() + f.Offset, f.Size);
      }
    } else {
      for (const auto& f : PlanWSMessage(opCode, count, cutLength, fragmentSize, streaming)) {
        mark = QueueFrame(f.OpCode, f.Fin, false, data + f.Offset, f.Size);
      }
    }
  }
  SendQueued(mark);
}

void TbrzWSConnectionCore::SendText(const std::string& text, int size, TwsStreaming streaming) {
  // A disabled connection drops the text silently; raw TCP writes the bytes unframed.
  if (!FOwner.Enabled()) return;
  if (FOwner.Transport() == TwsTransport::trpTCP) return WriteBytes(Bytes(text), text.size());
  if (FOwner.Specification() == TwsSpecification::spHixie76) {
    TBytes frame = BuildHixie76Text(text);
    return WriteBytes(frame.data(), frame.size());
  }
  // The byte length is the count and UTF16Length the cut length, as PlanWSMessage takes them.
  SendMessage(TOpcode::opText, Bytes(text), text.size(), UTF16Length(text), size, streaming);
}

void TbrzWSConnectionCore::SendStream(TbrzMemoryStream& stream, int size, TwsStreaming streaming) {
  if (!FOwner.Enabled()) return;
  if (FOwner.Transport() == TwsTransport::trpTCP) return WriteBytes(stream.Memory(), stream.Size());
  // Hixie-76 has no binary frames.
  if (FOwner.Specification() == TwsSpecification::spHixie76) return;
  SendMessage(TOpcode::opBinary, stream.Memory(), stream.Size(), stream.Size(), size, streaming);
}

void TbrzWSConnectionCore::WriteText(const std::string& text, int size, TwsStreaming streaming) {
  SendText(text, size, streaming);
}

void TbrzWSConnectionCore::WriteStream(TbrzMemoryStream& stream, int size, TwsStreaming streaming) {
  SendStream(stream, size, streaming);
}

void TbrzWSConnectionCore::SendCloseFrame(int code) {
  if (!FOwner.Enabled()) return;
  if (FOwner.Transport() == TwsTransport::trpTCP) return;
  if (FOwner.Specification() == TwsSpecification::spHixie76) {
    TBytes frame = BuildHixie76Close();
    return WriteBytes(frame.data(), frame.size());
  }
  // The code goes out big-endian: 1009 is the bytes 0x03 and 0xF1. A negative code sends a close
  // frame with an empty payload.
  uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  WriteFrame(TOpcode::opClose, true, false, payload, code < 0 ? 0 : 2);
}

void TbrzWSConnectionCore::Close(int code) {
  // Marked disconnected and emptied of unread input first; SendCloseFrame checks Enabled, not
  // Disconnected, so the close frame still goes out.
  FOwner.SetDisconnected(true);
  if (auto s = FOwner.Socket()) s->ClearBuffered();
  SendCloseFrame(code);
}

// --- Pings ---

bool TbrzWSConnectionCore::ParkPing(const std::string& text) {
  TwsQueueMsgLevels level = QueueOptions().Ping.Level;
  // Level qmNone means no parking, and Ping sends at once.
  if (level == TwsQueueMsgLevels::qmNone) return false;
  auto item = std::make_shared<TbrzQueueObject>();
  item->FText = text;
  item->FOpCode = TOpcode::opPing;
  Park(level, std::move(item));
  return true;
}

void TbrzWSConnectionCore::Ping(const std::string& text) {
  if (ParkPing(text)) return;
  SendPing(text);
}

void TbrzWSConnectionCore::RecordPing() {
  int64_t now = NowMs();
  int64_t never = 0;
  // The first ping is set only while it is 0; the heartbeat check resets it to 0 after an answered
  // ping, so it dates the oldest unanswered run.
  FFirstPing.compare_exchange_strong(never, now);
  FLastPing = now;
}

void TbrzWSConnectionCore::SendPing(const std::string& text) {
  if (!FOwner.Enabled()) return;
  // Raw TCP sends the text unframed and records the time, but keeps no pending entry for a pong to
  // match.
  if (FOwner.Transport() == TwsTransport::trpTCP) {
    RecordPing();
    return WriteBytes(Bytes(text), text.size());
  }
  WriteFramePing(text);
}

void TbrzWSConnectionCore::WriteFramePing(const std::string& text) {
  // Hixie-76 has no ping frames.
  if (!IsRFC6455()) return;
  // A longer payload does not fit a control frame: the peer would end the connection.
  if (text.size() > 125) throw TbrzWSException(msg::kWSPingTooLong);
  RecordPing();
  {
    std::lock_guard<std::mutex> guard(FPingLock);
    // At most kMaxPendingPings are pending; the oldest is dropped, so a late pong for it counts as
    // a mismatch.
    if (FPings.size() >= kMaxPendingPings) FPings.erase(FPings.begin());
    FPings.push_back({text, FLastPing.load()});
  }
  WriteFrame(TOpcode::opPing, true, false, Bytes(text), text.size());
}

// --- Parking ---

TbrzThreadList<TbrzQueueObjectPtr>* TbrzWSConnectionCore::QueueFor(TwsQueueMsgLevels level) {
  switch (level) {
    case TwsQueueMsgLevels::qmLevel0: return &FQueueLevel0;
    case TwsQueueMsgLevels::qmLevel1: return &FQueueLevel1;
    case TwsQueueMsgLevels::qmLevel2: return &FQueueLevel2;
    case TwsQueueMsgLevels::qmNone: break;
  }
  // qmNone yields null; Park then adds nothing but still wakes the reader.
  return nullptr;
}

void TbrzWSConnectionCore::Park(TwsQueueMsgLevels level, TbrzQueueObjectPtr item) {
  // A closing connection sends nothing more; its queues were emptied when it was marked.
  if (FOwner.Disconnected()) return;
  if (auto* q = QueueFor(level)) q->Add(item);
  // The reader (a loop's read step, a server connection's thread) sends what is queued once woken.
  if (auto socket = FOwner.Socket()) socket->WakeWaiter();
}

bool TbrzWSConnectionCore::ParkText(const std::string& text, int size, TwsStreaming streaming) {
  TwsQueueMsgLevels level = QueueOptions().Text.Level;
  if (level == TwsQueueMsgLevels::qmNone) return false;
  auto item = std::make_shared<TbrzQueueObject>();
  item->FText = text;
  item->FSize = size;
  item->FStreaming = streaming;
  Park(level, std::move(item));
  return true;
}

bool TbrzWSConnectionCore::ParkStream(TbrzMemoryStream& stream, int size, TwsStreaming streaming) {
  TwsQueueMsgLevels level = QueueOptions().Binary.Level;
  if (level == TwsQueueMsgLevels::qmNone) return false;
  auto item = std::make_shared<TbrzQueueObject>();
  // The stream's bytes are copied, so the caller may reuse or change its stream.
  item->FStream = TbrzMemoryStream(stream.ToBytes());
  item->FSize = size;
  item->FStreaming = streaming;
  item->FOpCode = TOpcode::opBinary;
  Park(level, std::move(item));
  return true;
}

void TbrzWSConnectionCore::ClearQueues() {
  for (auto* q : {&FQueueLevel0, &FQueueLevel1, &FQueueLevel2}) q->Clear();
}

void TbrzWSConnectionCore::FlushQueues() {
  // Level 0 is sent first, then 1, then 2. The checks before each level stop the flush once the
  // connection is disabled or dropped.
  for (auto* q : {&FQueueLevel0, &FQueueLevel1, &FQueueLevel2}) {
    if (!FOwner.Enabled() || FOwner.Disconnected()) return;
    std::vector<TbrzQueueObjectPtr> items;
    {
      TbrzLock guard(q->Lock());
      auto& list = q->LockList();
      // Each queue is emptied under its own lock and sent outside it; items parked meanwhile wait
      // for the next flush.
      items.swap(list);
      q->UnlockList();
    }
    for (auto& item : items) {
      // Items are sent through the Send methods directly, so they are never parked again. Any
      // other opcode is sent as text.
      switch (item->FOpCode) {
        case TOpcode::opBinary: SendStream(item->FStream, item->FSize, item->FStreaming); break;
        case TOpcode::opPing: SendPing(item->FText); break;
        default: SendText(item->FText, item->FSize, item->FStreaming); break;
      }
    }
  }
}

}  // namespace brz
