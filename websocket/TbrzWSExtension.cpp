/*
 * Implements two compression extensions, permessage-deflate and x-webkit-deflate-frame, over a
 * shared base. The base reads and sets the RSV1 compression mark in each data frame's first header
 * byte. Each subclass turns the peer's extension header into its parameters, builds its offer
 * text, and compresses or inflates payloads through DeflateMessage and InflateMessage. FDefStream
 * and FInfStream hold the history for each direction; ResetState clears it along with the active
 * and compressed flags.
 */
#include "websocket/TbrzWSExtension.h"

#include <zlib.h>

#include <string_view>
#include <vector>

#include "common/Convert.h"
#include "common/Exception.h"
#include "common/Text.h"
#include "websocket/ExtensionMessages.h"

namespace brz {

namespace {

// RSV1 is bit 0x40 of the first header byte, and the low nibble holds the opcode.
constexpr uint8_t kRSV1 = 0x40;
constexpr uint8_t kOpcodeMask = 0x0F;
constexpr uint8_t kOpcodeText = 0x1;
constexpr uint8_t kOpcodeBinary = 0x2;

// Only the first frame of a text or binary message carries the compressed mark.
bool IsFirstDataFrame(uint8_t aByte) {
  // Continuation frames have opcode 0, so they never set or clear the mark. Control frames never
  // do either.
  const uint8_t opcode = aByte & kOpcodeMask;
  return opcode == kOpcodeText || opcode == kOpcodeBinary;
}

// Empty parts are kept: "a;;b" gives "a", "", "b". For "x;y", the first find returns 1 and "x" is
// pushed; start becomes 2, the next find returns npos, and "y" is pushed.
std::vector<std::string_view> Split(std::string_view aText, char aSeparator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = aText.find(aSeparator, start);
    parts.push_back(aText.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// A window-bits parameter value; a quoted-string value is allowed as well as a token.
int ParseWindowBits(std::string_view aValue) {
  // One pair of surrounding quotes is stripped, so "\"10\"" becomes "10". A single quote is left
  // in place and goes on to StrToInt.
  if (aValue.size() >= 2 && aValue.front() == '"' && aValue.back() == '"') aValue = aValue.substr(1, aValue.size() - 2);
  const int value = StrToInt(aValue);
  CheckWindowBits(value);
  return value;
}

}  // namespace

// Accepted range is 8 to 15. The %d in the message template is replaced by the rejected value.
void CheckWindowBits(int aValue) {
  if (aValue < 8 || aValue > 15) {
    std::string text(msg::kInvalidWindowBits);
    text.replace(text.find("%d"), 2, std::to_string(aValue));
    throw Exception(text);
  }
}

// --- base ---

void TbrzWSExtension_Base::Assign(const TbrzWSExtension_Base& aSource) {
  // Only settings are copied. Runtime state (FActive, FMessageCompressed, FHeaderExtension and
  // both histories) is left as it was.
  FEnabled = aSource.FEnabled;
  FMode = aSource.FMode;
  FMaxInflatedSize = aSource.FMaxInflatedSize;
}

std::string TbrzWSExtension_Base::GetHeaderExtension() const { return msg::kExtensionsHeader + FHeaderExtension; }

bool TbrzWSExtension_Base::DecodeExtension(const std::string&) { return false; }

void TbrzWSExtension_Base::DecodeHeader(uint8_t aByte) {
  // Control and continuation headers leave FMessageCompressed as the message's first frame set it.
  if (IsFirstDataFrame(aByte)) FMessageCompressed = (aByte & kRSV1) != 0;
}

void TbrzWSExtension_Base::EncodeHeader(uint8_t& aByte) const {
  // The mark is added only while the extension is active.
  if (FActive && IsFirstDataFrame(aByte)) aByte |= kRSV1;
}

void TbrzWSExtension_Base::ResetState() {
  FActive = false;
  FMessageCompressed = false;
  FDefStream.clear();
  FInfStream.clear();
}

// --- permessage-deflate ---

void TbrzWSExtension_PerMessage_Deflate::Assign(const TbrzWSExtension_Base& aSource) {
  TbrzWSExtension_Base::Assign(aSource);
  // A source of another extension kind gives only the base fields.
  if (const auto* source = dynamic_cast<const TbrzWSExtension_PerMessage_Deflate*>(&aSource)) {
    FServerMaxWindowBits = source->FServerMaxWindowBits;
    FServerNoContextTakeOver = source->FServerNoContextTakeOver;
    FClientMaxWindowBits = source->FClientMaxWindowBits;
    FClientNoContextTakeOver = source->FClientNoContextTakeOver;
    FMemLevel = source->FMemLevel;
  }
}

std::unique_ptr<TbrzWSExtension_Base> TbrzWSExtension_PerMessage_Deflate::Create() const {
  return std::make_unique<TbrzWSExtension_PerMessage_Deflate>();
}

std::string TbrzWSExtension_PerMessage_Deflate::GetName() const {
  // A client names itself with a bare client_max_window_bits, which says it accepts a limit.
  if (FMode == TwsApplicationMode::appClient) return std::string(msg::kPerMessageDeflate) + "; " + msg::kClientMaxWindowBits;
  return msg::kPerMessageDeflate;
}

std::string TbrzWSExtension_PerMessage_Deflate::OfferText() const {
  // The bare client_max_window_bits of the name only says we accept a limit; a value replaces it, since a
  // repeated parameter makes peers decline the whole offer.
  std::string text = std::string(msg::kPerMessageDeflate) + "; " + msg::kClientMaxWindowBits;
  // 15 is the default and is not written. For example, 10 gives "permessage-deflate;
  // client_max_window_bits=10".
  if (FClientMaxWindowBits != 15) text += "=" + std::to_string(FClientMaxWindowBits);
  if (FClientNoContextTakeOver) text += std::string(";") + msg::kClientNoContextTakeOver;
  if (FServerMaxWindowBits != 15) text += std::string(";") + msg::kServerMaxWindowBits + "=" + std::to_string(FServerMaxWindowBits);
  if (FServerNoContextTakeOver) text += std::string(";") + msg::kServerNoContextTakeOver;
  return text;
}

bool TbrzWSExtension_PerMessage_Deflate::DecodeExtension(const std::string& aExtension) {
  if (!TextContains(aExtension, msg::kPerMessageDeflate)) return false;
  // FHeaderExtension starts again from the name. Each recognised parameter is then appended with
  // its resulting value, and unknown parameters are dropped.
  FHeaderExtension = GetName();
  const bool server = FMode == TwsApplicationMode::appServer;
  // As a client, whether the server keeps its context is the server's word in its answer alone.
  if (!server) FServerNoContextTakeOver = false;
  bool clientNoContextAnswered = false;
  // Example, as a client: "permessage-deflate; server_max_window_bits=10". The first part matches
  // no branch. The second part sets FServerMaxWindowBits to 10 and appends
  // ";server_max_window_bits=10".
  for (std::string_view part : Split(aExtension, ';')) {
    const size_t eq = part.find('=');
    const std::string name = Trim(part.substr(0, eq));
    const bool hasValue = eq != std::string_view::npos;
    const std::string value = hasValue ? Trim(part.substr(eq + 1)) : std::string();
    if (SameText(name, msg::kClientMaxWindowBits)) {
      // A bare client_max_window_bits keeps the current value but still echoes it with that value.
      if (hasValue) SetClientMaxWindowBits(ParseWindowBits(value));
      FHeaderExtension += std::string(";") + msg::kClientMaxWindowBits + "=" + std::to_string(FClientMaxWindowBits);
    } else if (SameText(name, msg::kServerMaxWindowBits) || SameText(name, msg::kServMaxWindowBits)) {
      if (hasValue) SetServerMaxWindowBits(ParseWindowBits(value));
      FHeaderExtension += std::string(";") + msg::kServerMaxWindowBits + "=" + std::to_string(FServerMaxWindowBits);
    } else if (!hasValue && SameText(name, msg::kClientNoContextTakeOver)) {
      FClientNoContextTakeOver = true;
      clientNoContextAnswered = true;
      FHeaderExtension += std::string(";") + msg::kClientNoContextTakeOver;
    } else if (!hasValue && SameText(name, msg::kServerNoContextTakeOver)) {
      FServerNoContextTakeOver = true;
      FHeaderExtension += std::string(";") + msg::kServerNoContextTakeOver;
    }
  }
  // A server that inflates without dictionary must say so, or the client's references break.
  if (server && FClientNoContextTakeOver && !clientNoContextAnswered)
    FHeaderExtension += std::string(";") + msg::kClientNoContextTakeOver;
  // The method returns true whenever the name appears anywhere in the text, even when no parameter
  // was recognised.
  return true;
}

void TbrzWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int aValue) {
  CheckWindowBits(aValue);
  FServerMaxWindowBits = aValue;
}

void TbrzWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int aValue) {
  CheckWindowBits(aValue);
  FClientMaxWindowBits = aValue;
}

void TbrzWSExtension_PerMessage_Deflate::SetMemLevel(int aValue) {
  // Accepted range is 1 to zlib's MAX_MEM_LEVEL; any other value raises.
  if (aValue < 1 || aValue > MAX_MEM_LEVEL) {
    std::string text(msg::kInvalidMemLevel);
    text.replace(text.find("%d"), 2, std::to_string(aValue));
    throw Exception(text);
  }
  FMemLevel = aValue;
}

// appNone behaves as a client.
int TbrzWSExtension_PerMessage_Deflate::DeflateWindowBits() const {
  // The compressing side uses its own direction's parameters: a server uses the server window and
  // flag, and a client uses the client ones.
  return FMode == TwsApplicationMode::appServer ? FServerMaxWindowBits : FClientMaxWindowBits;
}

bool TbrzWSExtension_PerMessage_Deflate::DeflateContextTakeOver() const {
  return FMode == TwsApplicationMode::appServer ? !FServerNoContextTakeOver : !FClientNoContextTakeOver;
}

bool TbrzWSExtension_PerMessage_Deflate::InflateContextTakeOver() const {
  // Inflating follows the peer's flag: a server reads the client's no-context setting, and a
  // client reads the server's.
  return FMode == TwsApplicationMode::appServer ? !FClientNoContextTakeOver : !FServerNoContextTakeOver;
}

void TbrzWSExtension_PerMessage_Deflate::DeflateFrame(TBytes& aStream) {
  // Compression level is fixed at 1. History in FDefStream grows only while context takeover
  // holds.
  DeflateMessage(aStream, FDefStream, TbrzDeflateParams{1, DeflateWindowBits(), FMemLevel, DeflateContextTakeOver()});
}

void TbrzWSExtension_PerMessage_Deflate::InflateFrame(TBytes& aStream) {
  // FMaxInflatedSize caps the inflated size, and a larger message raises.
  InflateMessage(aStream, FInfStream, InflateContextTakeOver(), FMaxInflatedSize);
}

// --- x-webkit-deflate-frame ---

TbrzWSExtension_DeflateFrame::TbrzWSExtension_DeflateFrame() { FHeaderExtension = msg::kDeflateFrame; }

// The copy constructor delegates to the default constructor so FHeaderExtension is set, then
// copies the settings.
TbrzWSExtension_DeflateFrame::TbrzWSExtension_DeflateFrame(const TbrzWSExtension_DeflateFrame& aSource)
    : TbrzWSExtension_DeflateFrame() {
  Assign(aSource);
}

void TbrzWSExtension_DeflateFrame::Assign(const TbrzWSExtension_Base& aSource) {
  TbrzWSExtension_Base::Assign(aSource);
  if (const auto* source = dynamic_cast<const TbrzWSExtension_DeflateFrame*>(&aSource))
    FWindowBits = source->FWindowBits;
}

std::unique_ptr<TbrzWSExtension_Base> TbrzWSExtension_DeflateFrame::Create() const {
  return std::make_unique<TbrzWSExtension_DeflateFrame>();
}

std::string TbrzWSExtension_DeflateFrame::GetName() const { return msg::kDeflateFrame; }

bool TbrzWSExtension_DeflateFrame::DecodeExtension(const std::string& aExtension) {
  // No parameters are parsed; FHeaderExtension keeps what the constructor set.
  return TextContains(aExtension, msg::kDeflateFrame);
}

void TbrzWSExtension_DeflateFrame::SetWindowBits(int aValue) {
  CheckWindowBits(aValue);
  FWindowBits = aValue;
}

void TbrzWSExtension_DeflateFrame::DeflateFrame(TBytes& aStream) {
  // This extension always keeps context, uses zlib's default level and memLevel 1, and uses
  // FWindowBits in both directions.
  DeflateMessage(aStream, FDefStream, TbrzDeflateParams{Z_DEFAULT_COMPRESSION, FWindowBits, 1, true});
}

void TbrzWSExtension_DeflateFrame::InflateFrame(TBytes& aStream) {
  // Inflating always uses the kept history, since context takeover is fixed to true here.
  InflateMessage(aStream, FInfStream, true, FMaxInflatedSize);
}

}  // namespace brz
