/*
 * Runs the console's connection commands against one lazily created WebSocket client component and
 * turns that client's connection events into event lines. DoProcessJSON picks a command from the
 * "message" value. Open first accepts or rejects an optional "bind" address, then sets the URL and
 * activates the client. Close, write and broadcast act on the current client or its connection.
 * Heartbeat and watchdog update the client's timer options in place. Every client callback
 * captures this, so the destructor destroys the client before the object's members go away.
 */
#include "app/TbrzCommandLog_WSClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "app/AppMessages.h"
#include "app/ConsoleWriter.h"
#include "app/EventLines.h"
#include "common/Url.h"
#include "json/JSONEscape.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {

// Names are compared exactly, so "Close" is not "close". Any other value, including an empty one,
// is handed to UnknownCommand unchanged.
void TbrzCommandLog_WSClient::DoProcessJSON() {
  const std::string message = ParamValue("message").AsText();
  if (message == "close") CommandClose();
  else if (message == "open") CommandOpen();
  else if (message == "write") CommandWrite();
  else if (message == "broadcast") CommandBroadcast();
  else if (message == "heartbeat") CommandHeartBeat();
  else if (message == "watchdog") CommandWatchDog();
  else if (message == "tls") CommandTLS();
  else if (message == "proxy") CommandProxy();
  else if (message == "websocket") CommandWebSocket();
  else UnknownCommand(message);
}

// The base class's help is printed first, then this class's lines in table order.
void TbrzCommandLog_WSClient::DoHelp() {
  TbrzCommandLog::DoHelp();
  for (const char* line : msg::kHelpWSClient) ConsoleLine(line);
}

// Deactivates the client and joins its threads before the handlers' target goes away.
TbrzCommandLog_WSClient::~TbrzCommandLog_WSClient() { FWSClient.reset(); }

// The client is fully wired before it is stored in FWSClient, so no caller ever sees one without
// its handlers. Each lambda captures this, which is why the destructor resets FWSClient first.
TbrzWebSocketClient& TbrzCommandLog_WSClient::ClientComponent() {
  if (!FWSClient) {
    auto client = std::make_unique<TbrzWebSocketClient>();
    client->OnConnect = [this](const TbrzConnectionPtr&) { HandleClientConnect(); };
    client->OnDisconnect = [this](const TbrzConnectionPtr&, int32_t Code) { HandleClientDisconnect(Code); };
    client->OnMessage = [this](const TbrzConnectionPtr&, const std::string& Text) { HandleClientMessage(Text); };
    client->OnError = [this](const TbrzConnectionPtr&, const std::string& Error) { HandleClientError(Error); };
    client->OnException = [this](const TbrzConnectionPtr&, const Exception& E) {
      // Exception text goes through ExplainConnectionError and is then logged as an ordinary error
      // line.
      HandleClientException(ExplainConnectionError(E.Message()));
    };
    // Every TLS connection starts from the console's TLS settings (verification on).
    client->TLSOptions().Assign(TbrzConnectionSettings::ConsoleDefaults().TLS);
    client->OnBeforeConnect = [this](TbrzWSClient* Sender) { HandleBeforeConnect(*Sender); };
    // One read's event lines reach the console in one write.
    client->ReadHooks = ConsoleReadHooks();
    client->OnSSLAfterCreateHandler = [this](TbrzWSClient* Sender, const std::shared_ptr<TbrzIOHandler>&) {
      HandleTLSHandlerCreated(*Sender);
    };
    FWSClient = std::move(client);
  }
  return *FWSClient;
}

// Calling ClientComponent creates the client on first use, so a close before any open still leaves
// one in place.
void TbrzCommandLog_WSClient::CommandClose() {
  TbrzWebSocketClient& client = ClientComponent();
  if (!client.Active()) {
    // Not connected, but the watchdog may be reopening a lost connection: close means stop trying.
    if (client.WatchDog().Enabled) client.SetActive(false);
    return;
  }
  const int32_t code = ValInteger(ParamValue("code", Params()).AsText());
  // A positive code such as {"code":1000} closes only the current connection with that code and
  // leaves the client active. A code of zero or below deactivates the whole client.
  if (code > 0) {
    if (auto connection = client.Connection()) connection->Close(code);
  } else {
    client.SetActive(false);
  }
}

void TbrzCommandLog_WSClient::CommandOpen() {
  // A rejected bind stops the open before the URL is changed or the client activated.
  if (TakeOpenBind()) OpenURL();
}

// When there are no "params", "bind" is looked up at the top of the command document. When
// "params" is an object, it is looked up inside it. When "params" is of any other type, no node is
// found and the open goes ahead with the old bind.
bool TbrzCommandLog_WSClient::TakeOpenBind() {
  IbrzObjectJSON params = Params();
  IbrzObjectJSON node;
  if (!params) {
    if (IbrzJSON document = CommandDocument()) node = document->Node("bind");
  } else if (params->JSONType() == TbrzJSONtype::brzJSONObject) {
    node = params->JSONObject()->Node("bind");
  }
  if (!node) return true;
  if (node->JSONType() != TbrzJSONtype::brzJSONString) {
    Diagnostic(FormatMsg(msg::kOpenBindNotString, node->Value().c_str()));
    return false;
  }
  const std::string address = JSONUnescape(node->Value());
  // The buffer is sized for in6_addr so that either family fits. For example, "::1" fails the IPv4
  // parse and passes the IPv6 one.
  unsigned char bytes[sizeof(in6_addr)];
  if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), bytes) != 1 &&
      ::inet_pton(AF_INET6, address.c_str(), bytes) != 1) {
    Diagnostic(FormatMsg(msg::kOpenBadBind, address.c_str()));
    return false;
  }
  // An empty string passes the check and is stored as it is.
  ClientComponent().SetBindAddress(address);
  return true;
}

void TbrzCommandLog_WSClient::OpenURL() {
  TbrzWebSocketClient& client = ClientComponent();
  const std::string url = ParamValue("url", Params()).AsText();
  // Without a "url", the previous URL and IP version stay and the client is simply activated
  // again.
  if (!url.empty()) {
    const TbrzBrokerURL broker = ResolveBrokerURL(url);
    // The diagnostic receives the default port, then "tcps" and "8883" when that port is "443", or
    // "tcp" and "1883" otherwise.
    if (!broker.DefaultPort.empty())
      Diagnostic(FormatMsg(msg::kOpenDefaultPort, broker.DefaultPort.c_str(), broker.DefaultPort == "443" ? "tcps" : "tcp",
                           broker.DefaultPort == "443" ? "8883" : "1883"));
    // An IPv6 literal is only found among IPv6 addresses.
    client.SetIPVersion(broker.IPv6 ? TwsIPVersion::ipV6 : TwsIPVersion::ipV4);
    client.SetURL(broker.URL);
  }
  client.SetActive(true);
}

void TbrzCommandLog_WSClient::CommandWrite() { ClientComponent().WriteData(ParamValue("text", Params()).AsText()); }

void TbrzCommandLog_WSClient::CommandBroadcast() {
  // The broadcast prefix is added in front of the text, and the result goes out through the same
  // write path as the write command.
  ClientComponent().WriteData(msg::kBroadcastPrefix + ParamValue("text", Params()).AsText());
}

namespace {

// Reads {"interval": n, "enabled": true|false} of the node Name inside "params" into Options;
// returns 1 for enabled, 0 for disabled, -1 when "enabled" is neither.
template <typename TOptions>
int ReadTimerOptions(TbrzCommandLog& log, const std::string& Name, TOptions& Options) {
  // The return values are 1 and 0 for enabled and disabled, -1 for anything else, and -2 when
  // there are no params.
  IbrzObjectJSON params = log.Params();
  // Without "params" there is no timer node: the command is ignored.
  if (!params) return -2;
  // A missing timer node reads its arguments from the top level, like any other look-up.
  IbrzObjectJSON node = params->Node(Name);
  const int32_t interval = log.ParamValue("interval", node).AsInteger();
  // A missing or non-positive interval keeps the current one.
  if (interval > 0) Options.Interval = interval;
  const std::string enabled = log.ParamValue("enabled", node).AsText();
  if (enabled == "true") return 1;
  if (enabled == "false") return 0;
  return -1;
}

}  // namespace

// The settings were written beside their node ("params":{"enabled":true} for
// "params":{"watchdog":{"enabled":true}}, or at the top level): the base ignores them; say so.
void TbrzCommandLog_WSClient::NoteMisplacedTimer(const char* aName) {
  // Nothing is reported when "params" is an object that holds the named node. Otherwise it checks
  // that object, or the whole command document when "params" is not an object. If "enabled" or
  // "interval" appears there, it emits exactly one diagnostic.
  IbrzObjectJSON params = Params();
  if (params && params->JSONType() == TbrzJSONtype::brzJSONObject && params->JSONObject()->Node(aName)) return;
  IbrzJSON where = params && params->JSONType() == TbrzJSONtype::brzJSONObject ? params->JSONObject() : CommandDocument();
  for (const char* member : {"enabled", "interval"}) {
    if (where && where->Node(member)) return Diagnostic(FormatMsg(msg::kTimerMisplaced, aName, aName));
  }
}

void TbrzCommandLog_WSClient::CommandHeartBeat() {
  auto& options = ClientComponent().HeartBeat();
  // A negative state, -1 or -2, leaves Enabled unchanged and writes no event line. With -1, a
  // positive interval has already been stored in the options.
  const int state = ReadTimerOptions(*this, "heartbeat", options);
  if (state < 0) NoteMisplacedTimer("heartbeat");
  if (state < 0) return;
  options.Enabled = state == 1;
  WriteLog(EventLine::HeartBeatOptions(options.Enabled, options.Interval));
}

void TbrzCommandLog_WSClient::CommandWatchDog() {
  auto& options = ClientComponent().WatchDog();
  // Follows the same rules as CommandHeartBeat, applied to the watchdog options.
  const int state = ReadTimerOptions(*this, "watchdog", options);
  if (state < 0) NoteMisplacedTimer("watchdog");
  if (state < 0) return;
  options.Enabled = state == 1;
  WriteLog(EventLine::WatchDogOptions(options.Enabled, options.Interval));
}

// Each handler writes exactly one event line. They run on whichever thread the client raises its
// events from.
void TbrzCommandLog_WSClient::HandleClientConnect() { WriteLog(EventLine::Connected()); }
void TbrzCommandLog_WSClient::HandleClientDisconnect(int Code) { WriteLog(EventLine::Disconnected(Code)); }
void TbrzCommandLog_WSClient::HandleClientMessage(const std::string& Text) { WriteLog(EventLine::Message(Text)); }
void TbrzCommandLog_WSClient::HandleClientError(const std::string& Error) { WriteLog(EventLine::Error(Error)); }
void TbrzCommandLog_WSClient::HandleClientException(const std::string& Message) {
  WriteLog(EventLine::Error(Message));
}

}  // namespace brz
