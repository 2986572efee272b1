/*
 * Negotiates and runs the two deflate compression extensions of a WebSocket connection, of which
 * at most one ends up active. SetMode and SetMaxInflatedSize push the same settings into both, and
 * WriteHeader turns them into the client's offer or the server's answer. DecodeExtensions reads
 * the negotiated header list and picks the active extension. Every per-frame call (header bits,
 * deflate, inflate) then goes to that extension through ActiveExtension, or does nothing when none
 * was negotiated. DecodeExtensions must therefore run before frames are handled.
 */
#include "websocket/TbrzWSExtensions.h"

#include <string_view>

#include "websocket/ExtensionMessages.h"

namespace brz {

void TbrzWSExtensions::Assign(const TbrzWSExtensions& aSource) {
  FMode = aSource.FMode;
  FPerMessage_Deflate.Assign(aSource.FPerMessage_Deflate);
  FDeflateFrame.Assign(aSource.FDeflateFrame);
}

// Both extensions get the same mode as this object, so WriteHeader's client/server branch and each
// extension's own side-specific behaviour stay in agreement.
void TbrzWSExtensions::SetMode(TwsApplicationMode aValue) {
  FMode = aValue;
  FPerMessage_Deflate.SetMode(aValue);
  FDeflateFrame.SetMode(aValue);
}

void TbrzWSExtensions::SetMaxInflatedSize(size_t aValue) {
  FPerMessage_Deflate.SetMaxInflatedSize(aValue);
  FDeflateFrame.SetMaxInflatedSize(aValue);
}

// A client offers every enabled extension; a server answers only with those DecodeExtensions made
// active. Any other mode writes nothing.
void TbrzWSExtensions::WriteHeader(std::vector<std::string>& aHeader) const {
  if (FMode == TwsApplicationMode::appClient) {
    if (FPerMessage_Deflate.Enabled()) aHeader.push_back(msg::kExtensionsHeader + FPerMessage_Deflate.OfferText());
    if (FDeflateFrame.Enabled()) aHeader.push_back(msg::kExtensionsHeader + FDeflateFrame.GetName());
  } else if (FMode == TwsApplicationMode::appServer) {
    if (FPerMessage_Deflate.Active()) aHeader.push_back(FPerMessage_Deflate.GetHeaderExtension());
    if (FDeflateFrame.Active()) aHeader.push_back(FDeflateFrame.GetHeaderExtension());
  }
}

// Items are tried in order, and per-message deflate wins over deflate-frame. Example: with items A
// and B, where the deflate-frame decoder accepts A and the per-message decoder accepts B, A first
// activates deflate-frame, then B activates per-message deflate and switches deflate-frame off. An
// empty string is still tried once as one empty item.
void TbrzWSExtensions::DecodeExtensions(const std::string& aExtensions) {
  // A second negotiation on the same object starts from nothing active and empty histories.
  FPerMessage_Deflate.ResetState();
  FDeflateFrame.ResetState();
  FExtensionNegotiated = false;
  const std::string_view value(aExtensions);
  size_t start = 0;
  for (;;) {
    const size_t at = value.find(',', start);
    // Items go to DecodeExtension untrimmed, so any space after a comma reaches it.
    const std::string item(value.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (FPerMessage_Deflate.Enabled() && !FPerMessage_Deflate.Active() && FPerMessage_Deflate.DecodeExtension(item)) {
      FPerMessage_Deflate.FActive = true;
      FDeflateFrame.FActive = false;
    }
    // Once per-message deflate is active, deflate-frame can no longer be activated by later items.
    if (FDeflateFrame.Enabled() && !FPerMessage_Deflate.Active() && !FDeflateFrame.Active() &&
        FDeflateFrame.DecodeExtension(item))
      FDeflateFrame.FActive = true;
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  FExtensionNegotiated = Active();
}

std::vector<std::string> TbrzWSExtensions::List() const {
  std::vector<std::string> names;
  if (FPerMessage_Deflate.Active()) names.emplace_back(msg::kPerMessageDeflate);
  if (FDeflateFrame.Active()) names.emplace_back(msg::kDeflateFrame);
  return names;
}

TbrzWSExtension_Base* TbrzWSExtensions::ActiveExtension() {
  if (FPerMessage_Deflate.Active()) return &FPerMessage_Deflate;
  if (FDeflateFrame.Active()) return &FDeflateFrame;
  return nullptr;
}

const TbrzWSExtension_Base* TbrzWSExtensions::ActiveExtension() const {
  // Reuses the non-const lookup, which only reads the two Active flags.
  return const_cast<TbrzWSExtensions*>(this)->ActiveExtension();
}

void TbrzWSExtensions::EncodeHeader(uint8_t& aByte) const {
  if (const auto* extension = ActiveExtension()) extension->EncodeHeader(aByte);
}

void TbrzWSExtensions::DecodeHeader(uint8_t aByte) {
  if (auto* extension = ActiveExtension()) extension->DecodeHeader(aByte);
}

bool TbrzWSExtensions::MessageCompressed() const {
  const auto* extension = ActiveExtension();
  return extension != nullptr && extension->MessageCompressed();
}

// An active extension deflates every outgoing frame. Reading below inflates only when DecodeHeader
// marked the message compressed.
void TbrzWSExtensions::WriteStream(TBytes& aStream) {
  if (auto* extension = ActiveExtension()) extension->DeflateFrame(aStream);
}

void TbrzWSExtensions::ReadStream(TBytes& aStream) {
  auto* extension = ActiveExtension();
  if (extension != nullptr && extension->MessageCompressed()) extension->InflateFrame(aStream);
}

}  // namespace brz
