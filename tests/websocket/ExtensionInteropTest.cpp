// Our compression against a real permessage-deflate implementation (and plain zlib streams for
// deflate-frame), driven through ExtensionPeer.py: negotiation lines and message bytes both ways.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "websocket/ExtensionMessages.h"
#include "websocket/TbrzWSExtensions.h"

namespace brz::test {
namespace {

using Mode = TwsApplicationMode;
// Bounds every wait for a peer line; if the peer prints nothing in time, Reply yields "no reply",
// so the comparing assertion fails with that text instead of the test hanging.
constexpr auto kReplyTimeout = std::chrono::seconds(20);

// Messages that exercise history in both directions: repeats, a long text, incompressible bytes, empty.
std::vector<TBytes> Messages() {
  // The order matters: the second hello can refer back to the first under context takeover, and
  // the last hello follows the random and empty messages, so history must survive both.
  std::vector<TBytes> messages;
  const std::string hello = "Hello, broker! Hello, broker!";
  messages.emplace_back(hello.begin(), hello.end());
  messages.emplace_back(hello.begin(), hello.end());
  std::string text;
  // The loop stops once the text reaches 150000 bytes, so the text is at least that long; i % 97
  // makes topic names repeat every 97 records, which gives the compressor long matches.
  for (int i = 0; text.size() < 150000; ++i) text += "{\"topic\":\"sensors/" + std::to_string(i % 97) + "\",\"v\":" + std::to_string(i) + "}";
  messages.emplace_back(text.begin(), text.end());
  // A fixed seed gives the same 40000 incompressible bytes on every run, so a failure can be
  // repeated.
  std::mt19937 random(11);
  TBytes binary(40000);
  for (auto& b : binary) b = static_cast<uint8_t>(random());
  messages.push_back(binary);
  messages.emplace_back();
  messages.emplace_back(hello.begin(), hello.end());
  return messages;
}

// Runs ExtensionPeer.py as a child process with a role and JSON options, and talks to it one line
// at a time: each command line gets one reply line.
class Peer {
 public:
  Peer(const std::string& aRole, const std::string& aOptions)
      : FProcess({"/usr/bin/python3", SourceDir() + "/tests/websocket/ExtensionPeer.py", aRole, aOptions}, true) {}

  std::string Ask(const std::string& aLine) {
    FProcess.WriteLine(aLine);
    return Reply();
  }
  // Reads the next peer line without sending anything, which the client role needs because that
  // peer speaks first with its OFFER.
  std::string Reply() { return FProcess.ReadLine(kReplyTimeout).value_or("no reply"); }
  // Our compressed message through the peer's decoder; its plain bytes back.
  std::string Decode(const TBytes& aCompressed) { return Ask("D " + Compact(aCompressed)); }
  // Asks the peer to compress plain bytes; a good reply is "C " followed by the hex of the
  // compressed bytes, which Exchange checks.
  std::string Encode(const TBytes& aPlain) { return Ask("E " + Compact(aPlain)); }

  // Lowercase hex, two characters per byte with the high nibble first, so byte 0x4A becomes "4a";
  // an empty input gives an empty string, so the command carries no payload.
  static std::string Compact(const TBytes& aBytes) {
    static const char* const kDigits = "0123456789abcdef";
    std::string hex;
    hex.reserve(aBytes.size() * 2);
    for (uint8_t b : aBytes) {
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    return hex;
  }

 private:
  Process FProcess;
};

// Every message both ways: ours decoded by the peer, the peer's decoded by us.
void Exchange(Peer& aPeer, TbrzWSExtensions& aOurs) {
  // For each message our side sends first and then receives, so both compression histories advance
  // in lockstep with the peer's.
  for (const TBytes& plain : Messages()) {
    SCOPED_TRACE("message of " + std::to_string(plain.size()) + " bytes");
    TBytes wire = plain;
    aOurs.WriteStream(wire);
    // 0x82 is a final binary frame; a negotiated side must add RSV1 to give 0xC2, which marks the
    // message as compressed.
    uint8_t header = 0x82;
    aOurs.EncodeHeader(header);
    ASSERT_EQ(header, 0xC2);
    // The peer replies "P " plus the hex of what it decompressed, which must equal the original
    // plain bytes.
    ASSERT_EQ(aPeer.Decode(wire), "P " + Peer::Compact(plain));

    const std::string reply = aPeer.Encode(plain);
    ASSERT_EQ(reply.rfind("C ", 0), 0u) << reply;
    TBytes received = Hex(reply.substr(2));
    // Marking the incoming header as compressed before ReadStream is what makes ReadStream inflate
    // the peer's bytes.
    aOurs.DecodeHeader(0xC2);
    aOurs.ReadStream(received);
    ASSERT_EQ(received, plain);
  }
}

// Only the first header line is used, with the header name stripped off; if nothing is offered the
// value is empty.
std::string OfferValue(const TbrzWSExtensions& aClient) {
  std::vector<std::string> lines;
  aClient.WriteHeader(lines);
  return lines.empty() ? std::string() : lines.front().substr(std::string(msg::kExtensionsHeader).size());
}

TEST(ExtensionsInterop, OurClientWithTheirServer) {
  struct Case {
    const char* Name;
    void (*Setup)(TbrzWSExtension_PerMessage_Deflate&);
    const char* ServerOptions;
    const char* Answer;
  };
  const std::vector<Case> cases = {
      {"defaults", [](TbrzWSExtension_PerMessage_Deflate&) {}, "{}", "ANSWER permessage-deflate"},
      {"server limits our window to 10", [](TbrzWSExtension_PerMessage_Deflate&) {},
       R"({"client_max_window_bits": 10})", "ANSWER permessage-deflate; client_max_window_bits=10"},
      {"server limits our window to 8", [](TbrzWSExtension_PerMessage_Deflate&) {},
       R"({"client_max_window_bits": 8})", "ANSWER permessage-deflate; client_max_window_bits=8"},
      {"we ask for no context takeover both ways",
       [](TbrzWSExtension_PerMessage_Deflate& p) {
         p.SetClientNoContextTakeOver(true);
         p.SetServerNoContextTakeOver(true);
       },
       "{}", "ANSWER permessage-deflate; server_no_context_takeover; client_no_context_takeover"},
      {"server drops its context", [](TbrzWSExtension_PerMessage_Deflate&) {},
       R"({"server_no_context_takeover": true})", "ANSWER permessage-deflate; server_no_context_takeover"},
      {"we limit both windows",
       [](TbrzWSExtension_PerMessage_Deflate& p) {
         p.SetClientMaxWindowBits(10);
         p.SetServerMaxWindowBits(11);
       },
       "{}", "ANSWER permessage-deflate; server_max_window_bits=11; client_max_window_bits=10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TbrzWSExtensions client;
    client.SetMode(Mode::appClient);
    client.PerMessage_Deflate().SetEnabled(true);
    c.Setup(client.PerMessage_Deflate());
    Peer server("server", c.ServerOptions);
    // The peer server answers "ANSWER " plus its extension value, which each case predicts
    // exactly.
    const std::string answer = server.Ask("OFFER " + OfferValue(client));
    ASSERT_EQ(answer, c.Answer);
    // Feeding the answer back activates the extension on our client with the parameters the server
    // chose.
    client.DecodeExtensions(answer.substr(std::string("ANSWER ").size()));
    ASSERT_TRUE(client.ExtensionNegotiated());
    Exchange(server, client);
  }
}

TEST(ExtensionsInterop, TheirClientWithOurServer) {
  struct Case {
    const char* ClientOptions;
    const char* OurAnswer;
  };
  const std::vector<Case> cases = {
      {"{}", "permessage-deflate;client_max_window_bits=15"},
      {R"({"client_max_window_bits": 10, "server_max_window_bits": 10})",
       "permessage-deflate;server_max_window_bits=10;client_max_window_bits=10"},
      {R"({"client_no_context_takeover": true, "server_no_context_takeover": true})",
       "permessage-deflate;server_no_context_takeover;client_no_context_takeover;client_max_window_bits=15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ClientOptions);
    Peer client("client", c.ClientOptions);
    // The peer client sends its offer unprompted, so its first line must begin with "OFFER ".
    const std::string offer = client.Reply();
    ASSERT_EQ(offer.rfind("OFFER ", 0), 0u) << offer;
    TbrzWSExtensions server;
    server.SetMode(Mode::appServer);
    server.PerMessage_Deflate().SetEnabled(true);
    server.DecodeExtensions(offer.substr(std::string("OFFER ").size()));
    std::vector<std::string> lines;
    server.WriteHeader(lines);
    ASSERT_EQ(lines, std::vector<std::string>{msg::kExtensionsHeader + std::string(c.OurAnswer)});
    // The peer replies "OK" only if it accepts our answer line.
    ASSERT_EQ(client.Ask("ANSWER " + std::string(c.OurAnswer)), "OK");
    Exchange(client, server);
  }
}

TEST(ExtensionsInterop, DeflateFrameWithContinuousStreams) {
  // Deflate-frame has no handshake with this peer: our client activates it directly from the
  // extension name, and the peer is given the same window bits, 15 and then 10.
  for (int bits : {15, 10}) {
    SCOPED_TRACE(bits);
    TbrzWSExtensions client;
    client.SetMode(Mode::appClient);
    client.DeflateFrame().SetEnabled(true);
    client.DeflateFrame().SetWindowBits(bits);
    client.DecodeExtensions("x-webkit-deflate-frame");
    Peer peer("deflate-frame", "{\"window_bits\": " + std::to_string(bits) + "}");
    Exchange(peer, client);
  }
}

}  // namespace
}  // namespace brz::test
