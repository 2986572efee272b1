// The connection settings commands: tls, proxy and websocket. Each checks its whole command first
// (a command that cannot be carried out as written changes nothing and says why on standard
// error), then stores the new settings and prints one options line. Settings apply from the next
// connection: the client takes them at the start of every activation.

#include <cctype>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "app/AppMessages.h"
#include "app/CommandArgs.h"
#include "app/ConnectionMessages.h"
#include "app/ConnectionSettings.h"
#include "app/ConsoleWriter.h"
#include "app/EventLines.h"
#include "app/TbrzCommandLog_WSClient.h"
#include "common/Text.h"
#include "framework/TbrzWSProtocol.h"
#include "json/JSONEscape.h"
#include "transport/TLSMessages.h"
#include "transport/TbrzIdSSLIOHandlerSocketSChannel.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {

namespace {

// A command that cannot be carried out as written; the text is the diagnostic.
struct ESettingsError {
  // The diagnostic text alone; RunSettingsCommand adds the "ignored" ending before it goes to
  // Diagnostic.
  std::string Text;
};

// The throw unwinds out of the command's change function to RunSettingsCommand, which then drops
// the copy being edited, so a refused command stores nothing, not even members it read before the
// refusal.
[[noreturn]] void Refuse(std::string text) { throw ESettingsError{std::move(text)}; }

// The value as the operator wrote it, for diagnostics.
std::string Written(const IbrzObjectJSON& node) {
  // A string is unescaped and put back in quotes, so the diagnostic shows the text the operator
  // meant; any other type shows its raw value text.
  if (node->JSONType() == TbrzJSONtype::brzJSONString) return "\"" + JSONUnescape(node->Value()) + "\"";
  return node->Value();
}

// The members of one command's params, checked against the names it knows.
class TParams {
 public:
  // Without "params" the members are read from the command itself, as the base commands read theirs.
  TParams(const char* aCommand, const IbrzObjectJSON& aParams, std::initializer_list<const char*> aKnown,
          const IbrzJSON& aCommandDocument)
      : FCommand(aCommand) {
    // With no "params" member the command document itself is checked; there "message" and
    // "protocol" are skipped by the check below, while the known names are still read from the
    // same document.
    const bool topLevel = !aParams;
    if (topLevel) {
      FDocument = aCommandDocument;
    } else {
      // A "params" member that is a string, list, number or boolean refuses the whole command
      // instead of being read as having no members.
      if (aParams->JSONType() != TbrzJSONtype::brzJSONObject) Refuse(FormatMsg(msg::kSettingsParamsNotObject, aCommand));
      FDocument = aParams->JSONObject();
    }
    // With no document there is nothing to check, and Node then reads every member as absent.
    if (!FDocument) return;
    for (int i = 0; i < FDocument->Count(); ++i) {
      const std::string name = FDocument->Item(i)->Name();
      if (topLevel && (name == "message" || name == "protocol")) continue;
      bool known = false;
      for (const char* k : aKnown) known = known || name == k;
      // Any member outside aKnown refuses the whole command, with DidYouMean's hint appended, so a
      // misspelled setting such as "verfy" is never silently ignored.
      if (!known) Refuse(FormatMsg(msg::kSettingsUnknownMember, aCommand, name.c_str()) + DidYouMean(name, aKnown));
    }
  }

  // Null for an absent member; callers treat null as "keep the current value".
  IbrzObjectJSON Node(const char* aName) const { return FDocument ? FDocument->Node(aName) : nullptr; }

  // False when the member is absent, leaving aValue as it was, so the setting already in the copy
  // is kept.
  bool Bool(const char* aName, bool& aValue) const {
    IbrzObjectJSON node = Node(aName);
    if (!node) return false;
    // Only a JSON boolean passes: "verify": "false", written as a string, is refused rather than
    // read as true or false.
    if (node->JSONType() != TbrzJSONtype::brzJSONBoolean)
      Refuse(FormatMsg(msg::kSettingsNotBoolean, FCommand, aName, Written(node).c_str()));
    // The boolean's value text is compared with "true"; anything else reads as false.
    aValue = node->Value() == "true";
    return true;
  }

  bool String(const char* aName, std::string& aValue) const {
    IbrzObjectJSON node = Node(aName);
    if (!node) return false;
    if (node->JSONType() != TbrzJSONtype::brzJSONString)
      Refuse(FormatMsg(msg::kSettingsNotString, FCommand, aName, Written(node).c_str()));
    // The value is stored unescaped, so a "\n" written in JSON arrives here as a real newline,
    // which HasControl can then catch.
    aValue = JSONUnescape(node->Value());
    return true;
  }

 private:
  const char* FCommand;
  IbrzJSON FDocument;
};

bool HasControl(std::string_view text) {
  for (unsigned char c : text) {
    // Only C0 controls and DEL count; bytes from 0x80 up pass, so UTF-8 text is accepted.
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// An HTTP token (header names, sub-protocol names).
bool IsToken(std::string_view text) {
  // An empty name is never a token, so an empty header name or an empty piece between commas is
  // refused.
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (std::isalnum(c)) continue;
    // Besides letters and digits, only the listed punctuation may appear; a space, ':' or '/'
    // makes the text no token.
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// Header values that are credentials print masked unless the command says otherwise: the usual
// credential headers, and every name that says it holds one.
bool SecretHeader(std::string_view name) {
  // The four fixed names match whatever their case.
  if (SameText(name, "Authorization") || SameText(name, "Proxy-Authorization") || SameText(name, "Cookie") ||
      SameText(name, "X-Api-Key"))
    return true;
  const std::string lower = LowerCase(name);
  // A substring match on the lower-cased name: "X-Auth-Token" holds "token" and prints masked; so
  // does any name holding "key", such as "Monkey".
  for (const char* part : {"token", "secret", "key", "password"})
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

// Lines the handshake writes itself; a second copy would break it.
bool ReservedHeader(std::string_view name) {
  for (const char* reserved : {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                               "Sec-WebSocket-Extensions", "Sec-WebSocket-Protocol", "Content-Length",
                               "Transfer-Encoding"}) {
    // Case does not matter: "host" or "HOST" is refused just like "Host".
    if (SameText(name, reserved)) return true;
  }
  return false;
}

// The text is JSON-escaped as UTF-8 inside the quotes, so control characters or quotes in a
// setting cannot break the options line.
std::string Quoted(std::string_view text) { return "\"" + JSONEscapeUTF8(text) + "\""; }

std::string PercentDecode(std::string_view text, bool& ok) {
  std::string out;
  ok = true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two hex digits after it: "a%41" decodes to "aA", while "a%4" or "a%zz" sets ok
    // false and returns only what was decoded before.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      ok = false;
      return out;
    }
    // The two hex digits are read base 16 into one byte; "%40" gives '@'.
    out += static_cast<char>(std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
    i += 2;
  }
  return out;
}

// scheme://[user[:password]@]host[:port][/]; false when it is not one of the proxy schemes.
bool ParseProxyURL(const std::string& url, TbrzWSProxy_Options& out) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = url.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  TbrzWSProxy_Options options;
  if (scheme == "http") {
    options.ProxyType = TwsProxy::pxyHTTP;
    // Default ports: the HTTP proxy constant for http, 1080 for each SOCKS scheme; a port in the
    // URL replaces it below.
    options.Port = kDefaultHTTPProxyPort;
  } else if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5") {
    options.ProxyType = scheme == "socks4" ? TwsProxy::pxySocks4
                        : scheme == "socks4a" ? TwsProxy::pxySocks4A
                                              : TwsProxy::pxySocks5;
    options.Port = 1080;
  } else {
    return false;
  }
  std::string rest = url.substr(sep + 3);
  // Only one trailing '/' is dropped; any other path, query, fragment, space or control character
  // refuses the URL.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find_first_of("/?#") != std::string::npos || HasControl(rest) || rest.find(' ') != std::string::npos)
    return false;
  // The last '@' splits user information from host, so in "u:p@ss@h" the password is "p@ss".
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The first ':' splits user from password, so a ':' in the user name must be written as %3A.
    const size_t colon = userinfo.find(':');
    bool ok = true;
    bool okPassword = true;
    options.Username = PercentDecode(userinfo.substr(0, colon), ok);
    if (colon != std::string::npos) options.Password = PercentDecode(userinfo.substr(colon + 1), okPassword);
    // Either part failing to decode, or an empty user name as in "@host" or ":pw@host", refuses
    // the URL.
    if (!ok || !okPassword || options.Username.empty()) return false;
  }
  std::string host;
  std::string port;
  bool hasPort = false;
  // Bracketed form: "[::1]:1080" gives host "::1" and port "1080"; a bracketed host without ':' or
  // anything but ":port" after ']' is refused.
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    // An IPv6 literal in brackets.
    if (host.find(':') == std::string::npos) return false;
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return false;
      hasPort = true;
      port = rest.substr(close + 2);
    }
  } else {
    // Unbracketed form splits on the first ':', so "h:1:2" leaves port "1:2", which the digit
    // check refuses.
    const size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      hasPort = true;
      port = rest.substr(colon + 1);
    }
  }
  if (host.empty()) return false;
  if (hasPort) {
    // One to five digits, then the range check: "0" and "99999" pass the digit check but are
    // refused by the range.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    options.Port = std::atoi(port.c_str());
    if (options.Port < 1 || options.Port > 65535) return false;
  }
  options.Host = host;
  options.Enabled = true;
  // out is written only on success, so a refused URL leaves the caller's options as they were.
  out = options;
  return true;
}

// User names print percent-encoded, so a ':' or '@' in them never reads as a password or host.
std::string PercentEncode(std::string_view text) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Unreserved characters stay; every other byte becomes %XX in upper-case hex, e.g. "a@b"
    // prints as "a%40b".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

// The proxy URL as shown: never the password.
std::string ProxyURLText(const TbrzWSProxy_Options& proxy) {
  const char* scheme = "http";
  switch (proxy.ProxyType) {
    case TwsProxy::pxyHTTP: scheme = "http"; break;
    case TwsProxy::pxySocks4: scheme = "socks4"; break;
    case TwsProxy::pxySocks4A: scheme = "socks4a"; break;
    case TwsProxy::pxySocks5: scheme = "socks5"; break;
  }
  std::string text = std::string(scheme) + "://";
  // The password is never printed; a host holding ':' is put back in brackets, and the port is
  // always shown, even the default.
  if (!proxy.Username.empty()) text += PercentEncode(proxy.Username) + "@";
  text += proxy.Host.find(':') != std::string::npos ? "[" + proxy.Host + "]" : proxy.Host;
  return text + ":" + std::to_string(proxy.Port);
}

std::string StringList(const std::vector<std::string>& items) {
  std::string text = "[";
  // Each item is quoted and escaped; an empty list prints as [].
  for (size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + Quoted(items[i]);
  return text + "]";
}

}  // namespace

// --- Settings ---

TbrzConnectionSettings TbrzConnectionSettings::ConsoleDefaults() {
  TbrzConnectionSettings settings;
  // SChannel with TLS 1.2 is the console's starting point; the tls command's version member
  // changes the version later.
  settings.TLS.IOHandler = TwsTLSIOHandler::iohSChannel;
  settings.TLS.Version = TwsTLSVersions::tls1_2;
  // A mend: the broker's certificate and name are checked unless the tls command says otherwise.
  settings.TLS.VerifyCertificate = true;
  return settings;
}

void TbrzConnectionSettings::ApplyTo(TbrzWSClient& Client) const {
  Client.TLSOptions().Assign(TLS);
  // A PEM certificate without a key file holds its key itself; a PKCS #12 file always does.
  const std::string& cert = TLS.CertFile;
  // A PKCS #12 file is recognised by its extension alone, in any case; the name must be longer
  // than the four extension characters.
  const bool pkcs12 = cert.size() > 4 && (SameText(cert.substr(cert.size() - 4), ".p12") ||
                                          SameText(cert.substr(cert.size() - 4), ".pfx"));
  // Only the client's copy gets KeyFile set; the stored settings keep it empty, so the tls options
  // line still shows no key.
  if (!cert.empty() && TLS.KeyFile.empty() && !pkcs12) Client.TLSOptions().KeyFile = cert;
  Client.Proxy().Assign(Proxy);
  TbrzWSOptionsClient& options = Client.Options();
  // Both are cleared first, so headers dropped by a later websocket command do not linger from a
  // previous activation.
  options.Headers.clear();
  options.Origin.clear();
  for (const THeader& header : Headers) {
    // An Origin header goes to the client's Origin option, not the header list.
    if (SameText(header.Name, "Origin")) {
      options.Origin = header.Value;
    } else {
      options.Headers.emplace_back(header.Name, header.Value);
    }
  }
  // "none", or any other value, leaves both extensions disabled.
  Client.Extensions().PerMessage_Deflate().SetEnabled(Compression == "permessage-deflate");
  Client.Extensions().DeflateFrame().SetEnabled(Compression == "deflate-frame");
  // Every protocol object of the client gets the same sub-protocol text, including an empty one.
  for (TbrzWSComponent_Base* object : Client.ProtocolObjects()) {
    if (auto* protocol = object->AsProtocol()) protocol->SetProtocol(Protocol);
  }
}

std::string TLSOptionsLine(const TbrzConnectionSettings& Settings) {
  const TbrzWSTLS_Options& tls = Settings.TLS;
  // The key password is shown only as "***" when set and "" when not; the version is the text the
  // command gave, not the enum.
  return std::string("{\"event\": \"options\", \"params\":{\"tls\": {\"verify\": ") +
         (tls.VerifyCertificate ? "true" : "false") + ", \"ca\": " + Quoted(tls.RootCertFile) +
         ", \"capath\": " + Quoted(tls.RootCertPath) + ", \"cert\": " + Quoted(tls.CertFile) +
         ", \"key\": " + Quoted(tls.KeyFile) + ", \"keypassword\": " + (tls.Password.empty() ? "\"\"" : "\"***\"") +
         ", \"servername\": " + Quoted(tls.ServerName) + ", \"alpn\": " + StringList(tls.ALPNProtocols) +
         ", \"version\": " + Quoted(Settings.TLSVersion) + ", \"ciphers\": " + Quoted(tls.CipherList) +
         ", \"keylog\": " + Quoted(tls.KeyLogFile) + "}}}";
}

std::string ProxyOptionsLine(const TbrzConnectionSettings& Settings) {
  std::string line = "{\"event\": \"options\", \"params\":{\"proxy\": {\"enabled\": ";
  line += Settings.Proxy.Enabled ? "true" : "false";
  // The url member appears only once a host is set; ProxyURLText keeps the password out.
  if (!Settings.Proxy.Host.empty()) line += ", \"url\": " + Quoted(ProxyURLText(Settings.Proxy));
  return line + "}}}";
}

std::string WebSocketOptionsLine(const TbrzConnectionSettings& Settings) {
  std::string headers = "{";
  for (size_t i = 0; i < Settings.Headers.size(); ++i) {
    const auto& header = Settings.Headers[i];
    // A secret header shows the mask text in place of its value; its name is still shown.
    headers += (i ? ", " : "") + Quoted(header.Name) + ": " +
               (header.Secret ? Quoted(msg::kMaskedSecret) : Quoted(header.Value));
  }
  headers += "}";
  return "{\"event\": \"options\", \"params\":{\"websocket\": {\"headers\": " + headers +
         ", \"compression\": " + Quoted(Settings.Compression) + ", \"protocol\": " + Quoted(Settings.Protocol) + "}}}";
}

std::string ExplainConnectionError(const std::string& Text) {
  // The transport names the reason; a refused certificate also says how to get past it.
  if (Text.find(msg::kSChChainPolicy) == std::string::npos) return Text;
  return Text + msg::kTLSVerifyHowToPass;
}

// --- Commands ---

void TbrzCommandLog_WSClient::RunSettingsCommand(const std::function<std::string(TbrzConnectionSettings&)>& Change) {
  // The settings are copied under the lock and changed on the copy outside it, so a refused
  // command leaves FConnectionSettings untouched.
  TbrzConnectionSettings settings;
  {
    std::lock_guard<std::mutex> guard(FConnectionSettingsLock);
    settings = FConnectionSettings;
  }
  std::string line;
  try {
    line = Change(settings);
  } catch (const ESettingsError& e) {
    Diagnostic(e.Text + msg::kSettingsIgnored);
    return;
  }
  // Changed lets HandleBeforeConnect apply the settings; until some settings command succeeds, the
  // client keeps its own options.
  settings.Changed = true;
  {
    std::lock_guard<std::mutex> guard(FConnectionSettingsLock);
    FConnectionSettings = settings;
  }
  // The options line is written only after the new settings are stored.
  WriteLog(line);
}

void TbrzCommandLog_WSClient::CommandTLS() {
  RunSettingsCommand([this](TbrzConnectionSettings& settings) {
    TParams params("tls", Params(),
                   {"verify", "ca", "capath", "cert", "key", "keypassword", "servername", "alpn", "version", "ciphers",
                    "keylog"},
                   CommandDocument());
    // Remote operators may not make this program read files on its host.
    if (CommandFromOperator()) {
      // The member's presence alone is refused, whatever its value, even an empty string.
      for (const char* file : {"ca", "capath", "cert", "key", "keylog"}) {
        if (params.Node(file)) Refuse(FormatMsg(msg::kSettingsFileFromOperator, "tls", file));
      }
    }
    TbrzWSTLS_Options& tls = settings.TLS;
    // Each absent member keeps its previous value, so {"verify": false} changes verification
    // alone.
    params.Bool("verify", tls.VerifyCertificate);
    params.String("ca", tls.RootCertFile);
    params.String("capath", tls.RootCertPath);
    params.String("cert", tls.CertFile);
    params.String("key", tls.KeyFile);
    params.String("keypassword", tls.Password);
    params.String("ciphers", tls.CipherList);
    params.String("keylog", tls.KeyLogFile);
    // The check runs on the merged settings, so values stored by an earlier command are checked
    // again too.
    if (HasControl(tls.CipherList) || HasControl(tls.RootCertFile) || HasControl(tls.RootCertPath) ||
        HasControl(tls.CertFile) || HasControl(tls.KeyFile) || HasControl(tls.KeyLogFile))
      Refuse(msg::kTLSControlCharacters);
    // Also checked on the merged settings: a key alone is accepted when an earlier command already
    // set a certificate.
    if (!tls.KeyFile.empty() && tls.CertFile.empty()) Refuse(msg::kTLSKeyWithoutCert);
    std::string name;
    if (params.String("servername", name)) {
      // An empty name passes these checks and clears the server name.
      if (HasControl(name) || name.find(' ') != std::string::npos || name.find('/') != std::string::npos)
        Refuse(msg::kTLSBadServerName);
      tls.ServerName = name;
    }
    // The list replaces the previous one whole; [] clears it. Each name must be 1 to 255 bytes
    // long.
    if (IbrzObjectJSON alpn = params.Node("alpn")) {
      if (alpn->JSONType() != TbrzJSONtype::brzJSONList) Refuse(msg::kTLSBadALPN);
      std::vector<std::string> protocols;
      for (int i = 0; i < alpn->Count(); ++i) {
        IbrzObjectJSON item = alpn->Item(i);
        if (item->JSONType() != TbrzJSONtype::brzJSONString) Refuse(msg::kTLSBadALPN);
        std::string protocol = JSONUnescape(item->Value());
        if (protocol.empty() || protocol.size() > 255) Refuse(msg::kTLSBadALPN);
        protocols.push_back(std::move(protocol));
      }
      tls.ALPNProtocols = std::move(protocols);
    }
    std::string version;
    if (params.String("version", version)) {
      // "1.2" pairs with the legacy SChannel credential format; "1.3" and "auto" (version left
      // undefined) use the newer format.
      if (version == "1.2") {
        tls.Version = TwsTLSVersions::tls1_2;
        tls.SChannel_Options.CredentialFormat = TbrzSChannelCredentialFormat::scfLegacy;
      } else if (version == "1.3" || version == "auto") {
        tls.Version = version == "1.3" ? TwsTLSVersions::tls1_3 : TwsTLSVersions::tlsUndefined;
        tls.SChannel_Options.CredentialFormat = TbrzSChannelCredentialFormat::scfNewer;
      } else {
        Refuse(FormatMsg(msg::kTLSBadVersion, version.c_str()));
      }
      // The text as written is kept for the options line, which prints it instead of the enum.
      settings.TLSVersion = version;
    }
    return TLSOptionsLine(settings);
  });
}

void TbrzCommandLog_WSClient::CommandProxy() {
  RunSettingsCommand([this](TbrzConnectionSettings& settings) {
    TParams params("proxy", Params(), {"url", "enabled"}, CommandDocument());
    std::string url;
    if (params.String("url", url)) {
      TbrzWSProxy_Options proxy;
      // A parsed URL replaces every proxy field, and ParseProxyURL has already set Enabled true.
      if (!ParseProxyURL(url, proxy)) Refuse(FormatMsg(msg::kProxyBadURL, url.c_str()));
      // Of the accepted schemes, only socks5 and http may carry a password; socks4 and socks4a
      // with one are refused.
      if (!proxy.Password.empty() && proxy.ProxyType != TwsProxy::pxySocks5 && proxy.ProxyType != TwsProxy::pxyHTTP)
        Refuse(msg::kProxySocks4Password);
      settings.Proxy = proxy;
    }
    bool enabled = false;
    // "enabled" is read after "url", so {"url": ..., "enabled": false} stores the URL but leaves
    // the proxy off; turning it on with no host ever set is refused.
    if (params.Bool("enabled", enabled)) {
      if (enabled && settings.Proxy.Host.empty()) Refuse(msg::kProxyNoURL);
      settings.Proxy.Enabled = enabled;
    }
    return ProxyOptionsLine(settings);
  });
}

void TbrzCommandLog_WSClient::CommandWebSocket() {
  RunSettingsCommand([this](TbrzConnectionSettings& settings) {
    TParams params("websocket", Params(), {"headers", "compression", "protocol"}, CommandDocument());
    // The header list is replaced whole; {} removes every header.
    if (IbrzObjectJSON headers = params.Node("headers")) {
      if (headers->JSONType() != TbrzJSONtype::brzJSONObject) Refuse(msg::kWSHeadersNotObject);
      std::vector<TbrzConnectionSettings::THeader> lines;
      IbrzJSON document = headers->JSONObject();
      for (int i = 0; i < document->Count(); ++i) {
        IbrzObjectJSON item = document->Item(i);
        // Names are unescaped before the token check, so an escape cannot hide a character that is
        // not allowed.
        const std::string name = JSONUnescape(item->Name());
        if (!IsToken(name)) Refuse(FormatMsg(msg::kWSBadHeaderName, name.c_str()));
        if (ReservedHeader(name)) Refuse(FormatMsg(msg::kWSReservedHeader, name.c_str()));
        // A name-based default, which the object form's "secret" member overrides either way.
        bool secret = SecretHeader(name);
        IbrzObjectJSON valueNode = item;
        // {"value": "...", "secret": true|false} marks the header secret or not, whatever its name.
        if (item->JSONType() == TbrzJSONtype::brzJSONObject) {
          // The header object's own members are checked against "value" and "secret"; an empty
          // command document is passed because item is never null here.
          TParams header("websocket", item, {"value", "secret"}, IbrzJSON());
          valueNode = header.Node("value");
          if (!valueNode) Refuse(FormatMsg(msg::kWSHeaderNoValue, name.c_str()));
          header.Bool("secret", secret);
        }
        // A value that is neither a string nor an object holding one is refused with the
        // headers-not-object message.
        if (valueNode->JSONType() != TbrzJSONtype::brzJSONString) Refuse(msg::kWSHeadersNotObject);
        std::string value = JSONUnescape(valueNode->Value());
        for (unsigned char c : value) {
          // A tab is allowed in a value; any other control byte or DEL refuses the command.
          if ((c < 0x20 && c != '\t') || c == 0x7F) Refuse(FormatMsg(msg::kWSBadHeaderValue, name.c_str()));
        }
        // Surrounding whitespace is trimmed only after the control check.
        lines.push_back({name, Trim(value), secret});
      }
      settings.Headers = std::move(lines);
    }
    std::string compression;
    if (params.String("compression", compression)) {
      if (compression != "permessage-deflate" && compression != "deflate-frame" && compression != "none")
        Refuse(FormatMsg(msg::kWSBadCompression, compression.c_str()));
      settings.Compression = compression;
    }
    std::string protocol;
    if (params.String("protocol", protocol)) {
      // Each comma-separated piece must be a token: "a,b" passes, while "a, b" (leading space) and
      // "a,,b" (empty piece) are refused.
      size_t start = 0;
      for (;;) {
        const size_t comma = protocol.find(',', start);
        if (!IsToken(protocol.substr(start, comma == std::string::npos ? std::string::npos : comma - start)))
          Refuse(FormatMsg(msg::kWSBadProtocol, protocol.c_str()));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      settings.Protocol = protocol;
    }
    return WebSocketOptionsLine(settings);
  });
}

void TbrzCommandLog_WSClient::HandleBeforeConnect(TbrzWSClient& Client) {
  // ConnectionStarting runs on every activation, even when no settings were ever changed and the
  // client keeps its own options.
  ConnectionStarting();
  TbrzConnectionSettings settings;
  {
    std::lock_guard<std::mutex> guard(FConnectionSettingsLock);
    if (!FConnectionSettings.Changed) return;
    settings = FConnectionSettings;
  }
  // Applied from a copy outside the lock, so a settings command running now waits for the lock
  // only during the copy.
  settings.ApplyTo(Client);
}

void TbrzCommandLog_WSClient::HandleTLSHandlerCreated(TbrzWSClient& Client) {
  // The client's own options: what this activation's handler was made from.
  if (!Client.TLSOptions().VerifyCertificate) ErrorWriteLine(msg::kTLSNotVerifiedWarning);
}

}  // namespace brz
