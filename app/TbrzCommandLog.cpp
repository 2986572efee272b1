#include "app/TbrzCommandLog.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "app/AppMessages.h"
#include "app/ConsoleWriter.h"
#include "app/EventDetails.h"
#include "app/EventLines.h"
#include "common/Convert.h"
#include "common/Memory.h"
#include "common/Text.h"
#include "json/JSONEscape.h"
#include "json/JSONValidate.h"
#include "server/ServerMessages.h"
#include "server/WebConsolePage.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {

namespace {

// Only this machine can reach the address (a name other than localhost is not trusted to be).
bool IsLoopbackAddress(const std::string& ip) {
  if (SameText(ip, "localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace

TbrzCommandLog::~TbrzCommandLog() { StopIntake(); }

void TbrzCommandLog::WriteLog(const std::string& Text) {
  ConsoleWriteLine(Text);
  BroadcastLine(Text);
  // A wait's result line hands every held line on before it (RunWait): none is handed on here.
  if (FWaits.Active()) FWaits.Notify(Text);
}

void TbrzCommandLog::WriteLog(const std::string& Text, const std::string& OperatorText) {
  ConsoleWriteLine(Text);
  BroadcastLine(OperatorText);
  if (FWaits.Active()) FWaits.Notify(Text);
}

bool TbrzCommandLog::FormatLog(const std::function<void(std::string& aOut)>& aFormat,
                               const std::function<std::string()>& aHead, const std::function<size_t()>& aLineSize) {
  return ConsoleOnlyLog([&aFormat] { ConsoleFormatLine(aFormat); }, aHead, aLineSize);
}

bool TbrzCommandLog::StreamLog(const std::function<bool(std::string& aPiece)>& aNext,
                               const std::function<std::string()>& aHead, const std::function<size_t()>& aLineSize) {
  return ConsoleOnlyLog([&aNext] { ConsoleStreamLine(aNext); }, aHead, aLineSize);
}

bool TbrzCommandLog::ConsoleOnlyLog(const std::function<void()>& aWrite, const std::function<std::string()>& aHead,
                                    const std::function<size_t()>& aLineSize) {
  {
    std::shared_lock<std::shared_mutex> guard(FServerLock);
    if (FServer) return false;
  }
  if (FWaits.NeedWholeLine(aLineSize)) return false;
  aWrite();
  if (FWaits.Active()) FWaits.Notify(aHead());
  return true;
}

bool TbrzCommandLog::LinesGoToConsoleOnly() {
  if (FWaits.Active()) return false;
  std::shared_lock<std::shared_mutex> guard(FServerLock);
  return !FServer;
}

void TbrzCommandLog::BroadcastLine(const std::string& Text) {
  std::shared_lock<std::shared_mutex> guard(FServerLock);
  // Only queued: every operator has a writer of its own, so none can hold up the session.
  if (FServer && FOperators) FOperators->Broadcast(*FServer, Text);
}

void TbrzCommandLog::FlushOperators(std::chrono::milliseconds aTimeout) {
  std::shared_lock<std::shared_mutex> guard(FServerLock);
  if (FOperators) FOperators->Flush(aTimeout);
}

void TbrzCommandLog::OperatorDropped(const TbrzConnectionPtr& Connection, const std::string& Reason) {
  ConsoleLine(FormatMsg(msg::kOperatorDropped, Connection->GetGuid().c_str(), Reason.c_str()));
}

void TbrzCommandLog::Diagnostic(const std::string& Text) {
  ErrorWriteLine(std::string(msg::kDiagnosticPrefix) + Text);
  if (FErrorEvents) WriteLog(EventLine::Error(Text));
}

void TbrzCommandLog::ConsoleLine(const std::string& Text) { ConsoleWriteLine(Text); }

void TbrzCommandLog::DoJSON(std::string Text) { RunCommand(std::move(Text), false, nullptr); }

void TbrzCommandLog::DoJSONBeforeMore(std::string Text) { RunCommand(std::move(Text), false, nullptr, true); }

void TbrzCommandLog::SendHeld() {
  std::lock_guard<std::recursive_mutex> guard(FCommandLock);
  SendHeldOutput();
}

void TbrzCommandLog::DoOperatorJSON(const std::string& Text, const void* aSource) {
  RunCommand(Text, true, aSource);
}

void TbrzCommandLog::RunCommand(std::string Text, bool aFromOperator, const void* aSource, bool aMoreFollows) {
  TbrzEventWaitPtr wait;
  // The console's source is at hand; operators' are found by their connection.
  TbrzSourceLinesPtr source = aSource ? FWaits.Source(aSource) : FConsoleSource;
  {
    std::unique_lock<std::recursive_mutex> guard(FCommandLock);
    struct TSourceScope {
      bool& Flag;
      bool Saved;
      TSourceScope(bool& aFlag, bool aValue) : Flag(aFlag), Saved(aFlag) { Flag = aValue; }
      ~TSourceScope() { Flag = Saved; }
    } scope(FFromOperator, aFromOperator);
    SetPendingWait(nullptr);
    FAwaitedSession = false;
    FSource = source;
    FBlankCommand = std::all_of(Text.begin(), Text.end(), [](char c) { return static_cast<uint8_t>(c) <= ' '; });
    const bool plain = !FBlankCommand && TakePlainCommand(Text);
    FHoldOutput = plain && aMoreFollows;
    // What earlier lines held goes before anything this command sends or waits for.
    if (!FHoldOutput) SendHeldOutput();
    if (plain) {
      // No document is this command's: the previous one must not pass for it.
      CommandDocument()->Clear();
    } else {
      // A line that is not valid JSON runs nothing: read leniently it would run what was cut or
      // misplaced (a payload cut short, a retain lost).
      TbrzJSONProblem problem;
      if (!FBlankCommand && !ValidateJSON(Text, problem)) {
        CommandDocument()->Read(std::string());
        return Diagnostic(FormatMsg(msg::kNotValidJSON, static_cast<int>(problem.Column), problem.What.c_str()));
      }
      CommandDocument()->Read(Text);
      if (CommandAwaitsSession()) {
        // Other sources' commands run meanwhile; the shared document is theirs until this one is back.
        guard.unlock();
        AwaitSession();
        guard.lock();
        FSource = source;
        FAwaitedSession = true;
        FBlankCommand = false;
        CommandDocument()->Read(Text);
      }
    }
    // The document (or the plain command) holds what it needs: a big payload is not held twice
    // while the command runs.
    std::string().swap(Text);
    if (!FBlankCommand && (plain || !IsWaitCommand())) {
      // A later wait of this source counts what this command caused.
      if (source->Restart()) FWaits.Refresh();
    }
    try {
      if (plain) RunPlainCommand();
      else DoProcessJSON();
    } catch (const EConvertError& e) {
      // A bad value skips its command only; the session and its connection go on.
      const std::string member = FLastParamName;
      const std::string command = ParamValue("message").AsText();
      Diagnostic(FormatMsg(msg::kConvertErrorMember, command.c_str(), member.c_str(), e.what()));
      if (FFromOperator) throw;
      ConsoleLine(e.ClassName() + ": " + e.what());
    }
    wait = std::move(FPendingWait);
    FSource.reset();
    FAwaitedSession = false;
  }
  if (wait) RunWait(wait, source);
}

bool TbrzCommandLog::IsWaitCommand() {
  return ParamValue("message").AsText() == "wait" && ParamValue("protocol").AsText() != "mqtt";
}

void TbrzCommandLog::UnknownCommand(const std::string& aMessage) {
  if (FBlankCommand) return;
  if (aMessage.empty()) return Diagnostic(msg::kNotACommand);
  Diagnostic(FormatMsg(msg::kUnknownCommand, aMessage.c_str()));
}

void TbrzCommandLog::SetPendingWait(const TbrzEventWaitPtr& aWait) {
  if (FPendingWait && FSource) FSource->EndWait(FPendingWait);
  FPendingWait = aWait;
  if (FPendingWait && FSource) {
    FSource->BeginWait(FPendingWait);
    FWaits.Refresh();
  }
}

void TbrzCommandLog::RunWait(const TbrzEventWaitPtr& aWait, const TbrzSourceLinesPtr& aSource) {
  const bool done = aWait->Block();
  aSource->EndWait(aWait);
  if (!done) NoteWaitTimedOut();
  // The lines the wait counted may still be held by the thread that printed them (the loop, within
  // one read): they go out before the result.
  ConsoleHandOnAllHeldLines();
  WriteLog(EventLine::WaitResult(done, done ? aWait->Count() : aWait->Seen()));
}

const IbrzJSON& TbrzCommandLog::CommandDocument() {
  if (!FJSON) FJSON = NewJSONDocument();
  return FJSON;
}

IbrzObjectJSON TbrzCommandLog::Params() { return CommandDocument()->Node("params"); }

std::string TbrzCommandLog::TakeParamText(const std::string& Name, const IbrzObjectJSON& Node) {
  IbrzJSON document = Node ? Node->JSONObject() : CommandDocument();
  IbrzObjectJSON member = document ? document->Node(Name) : nullptr;
  if (!member || member->JSONType() != TbrzJSONtype::brzJSONString) return ParamValue(Name, Node).AsText();
  std::string text = member->TakeValue();
  JSONUnescapeInPlace(text);
  return text;
}

TbrzParamValue TbrzCommandLog::ParamValue(const std::string& Name, const IbrzObjectJSON& Node) {
  FLastParamName = Name;
  try {
    // References, not copies: the document is this command's and stays while it runs.
    const IbrzJSON& document = Node ? Node->JSONObject() : CommandDocument();
    if (!document) return TbrzParamValue(std::string());
    const IbrzObjectJSON& member = document->Node(Name);
    if (!member) return TbrzParamValue();
    // A string argument is the text its literal stands for: payloads and topics keep their quotes,
    // backslashes and non-ASCII characters as the operator meant them.
    if (member->JSONType() == TbrzJSONtype::brzJSONString) {
      std::string text = member->Value();
      JSONUnescapeInPlace(text);
      return TbrzParamValue(std::move(text));
    }
    return TbrzParamValue(member->Value());
  } catch (const std::exception&) {
    return TbrzParamValue(std::string());
  }
}

void TbrzCommandLog::DoHelp() {
  for (const char* line : msg::kHelpBase) ConsoleLine(line);
}

void TbrzCommandLog::Initialize(const TbrzCommandLine& CommandLine) {
  if (!CommandLine.HasSwitch("server")) return;
  ReadIntakeSwitches(CommandLine);
  std::string ip = "*";
  std::string value;
  if (CommandLine.FindValueSwitch("server.ip", value)) {
    ip = value;
  } else if (!FGate.TokenRequired()) {
    // Without a token only this machine may drive the session unless an address is written out.
    ip = kLoopbackServerIP;
  }
  std::string port = kDefaultServerPort;
  if (CommandLine.FindValueSwitch("server.port", value)) port = value;
  StartIntake(ip, port);
}

void TbrzCommandLog::ReadIntakeSwitches(const TbrzCommandLine& CommandLine) {
  std::string value;
  if (CommandLine.FindValueSwitch("server.token", value)) {
    if (value.empty()) throw Exception(msg::kServerTokenEmpty);
    FGate.Token = value;
  } else if (const char* fromEnvironment = std::getenv("BRZ_SERVER_TOKEN")) {
    FGate.Token = fromEnvironment;
  }
  if (CommandLine.FindValueSwitch("server.origin", value)) FGate.OriginsAllowed = value;
  if (CommandLine.FindValueSwitch("server.host", value)) FGate.HostsAllowed = value;
  const bool cert = CommandLine.FindValueSwitch("server.cert", FServerCertFile, true);
  const bool key = CommandLine.FindValueSwitch("server.key", FServerKeyFile, true);
  if (cert != key || (cert && (FServerCertFile.empty() || FServerKeyFile.empty()))) throw Exception(msg::kServerTLSHalf);
}

// --- Remote-control intake ---

TbrzWebSocketHTTPServer* TbrzCommandLog::ServerComponent() {
  std::unique_lock<std::shared_mutex> guard(FServerLock);
  if (FServer) return FServer.get();
  auto server = std::make_unique<TbrzWebSocketHTTPServer>();
  server->SetNotifyEvents(TwsNotifyEvent::neNoSync);
  server->Options().WriteTimeOut = kOperatorSendTimeOut;
  server->OnTCPConnect = [this](const TbrzConnectionPtr& C, bool& Accept) { HandleServerTCPConnect(C, Accept); };
  server->OnConnect = [this](const TbrzConnectionPtr& C) { HandleServerConnect(C); };
  server->OnDisconnect = [this](const TbrzConnectionPtr& C, int32_t Code) { HandleServerDisconnect(C, Code); };
  server->OnError = [this](const TbrzConnectionPtr& C, const std::string& Error) { HandleServerError(C, Error); };
  server->OnException = [this](const TbrzConnectionPtr& C, const Exception& E) { HandleServerException(C, E); };
  server->OnUnknownProtocol = [this](const TbrzConnectionPtr& C, bool& Accept) {
    HandleServerUnknownProtocol(C, Accept);
  };
  server->OnMessage = [this](const TbrzConnectionPtr& C, const std::string& Text) { HandleServerMessage(C, Text); };
  server->OnBinary = [this](const TbrzConnectionPtr& C, TbrzMemoryStream& Data) { HandleServerBinary(C, Data); };
  server->SetOperatorGate(FGate);
  std::string page(WebConsolePage());
  if (FGate.TokenRequired()) page = TextReplace(page, "data-token-required=\"no\"", "data-token-required=\"yes\"");
  server->SetHomePage(std::move(page));
  FOperators = std::make_unique<TbrzOperatorList>(
      FGate, kMaxCommandLine, [this](const TbrzConnectionPtr& C, const std::string& Reason) { OperatorDropped(C, Reason); },
      server->TokenBackoff());
  FServer = std::move(server);
  return FServer.get();
}

void TbrzCommandLog::StopIntake() {
  // An operator's thread waiting in a wait must not hold up the server's end.
  FWaits.CancelAll();
  std::unique_ptr<TbrzWebSocketHTTPServer> doomed;
  std::unique_ptr<TbrzOperatorList> operators;
  {
    // Waits for broadcasts under way; later ones find no server.
    std::unique_lock<std::shared_mutex> guard(FServerLock);
    doomed = std::move(FServer);
    operators = std::move(FOperators);
  }
  // Outside the lock: operator threads still running may broadcast meanwhile. The writers stop
  // after the connections' threads, which may still look at the list.
  doomed.reset();
  operators.reset();
}

void TbrzCommandLog::StartIntake(const std::string& IP, const std::string& Port) {
  TbrzWebSocketHTTPServer* server = ServerComponent();
  const int port = StrToInt(Port);
  if (IP != "*") server->AddBinding(IP, port);
  server->SetPort(port);
  if (!FServerCertFile.empty()) {
    server->SetSSL(true);
    server->SSLOptions().CertFile = FServerCertFile;
    server->SSLOptions().KeyFile = FServerKeyFile;
  }
  if (!FGate.TokenRequired() && !IsLoopbackAddress(IP)) ErrorWriteLine(FormatMsg(msg::kNoTokenWarning, IP.c_str()));
  server->SetActive(true);
  WriteLog(FormatMsg(msg::kServerListening, IP.c_str(), Port.c_str()));
}

void TbrzCommandLog::HandleServerTCPConnect(const TbrzConnectionPtr& Connection, bool& /*Accept*/) {
  if (!Connection) return ConsoleLine(msg::kClientConnected);
  if (FGate.TokenRequired()) return;
  ConsoleLine(FormatMsg(msg::kClientConnectedFrom, Connection->GetGuid().c_str(), Connection->GetIP().c_str()));
}

void TbrzCommandLog::HandleServerConnect(const TbrzConnectionPtr& Connection) {
  // A raw operator shows its token in its first command, later.
  if (Connection && Connection->Transport() != TwsTransport::trpTCP) AnnounceOperator(Connection);
}

void TbrzCommandLog::AnnounceOperator(const TbrzConnectionPtr& Connection) {
  if (!FGate.TokenRequired()) return;
  {
    std::lock_guard<std::mutex> guard(FAnnouncedLock);
    if (!FAnnounced.insert(Connection->GetGuid()).second) return;
  }
  ConsoleLine(FormatMsg(msg::kClientConnectedFrom, Connection->GetGuid().c_str(), Connection->GetIP().c_str()));
}

bool TbrzCommandLog::AnnouncedOperatorGone(const TbrzConnectionPtr& Connection) {
  if (!FGate.TokenRequired()) return true;
  std::lock_guard<std::mutex> guard(FAnnouncedLock);
  return FAnnounced.erase(Connection->GetGuid()) > 0;
}

void TbrzCommandLog::HandleServerDisconnect(const TbrzConnectionPtr& Connection, int32_t /*Code*/) {
  if (!Connection) return ConsoleLine(msg::kClientDisconnected);
  std::string rest;
  {
    std::shared_lock<std::shared_mutex> guard(FServerLock);
    if (FOperators) rest = FOperators->Remove(Connection);
  }
  if (AnnouncedOperatorGone(Connection))
    ConsoleLine(FormatMsg(msg::kClientDisconnectedFrom, Connection->GetGuid().c_str(), Connection->GetIP().c_str()));
  // An operator that closed after its last command without a line end still gets it run.
  if (!Trim(rest).empty()) DoOperatorJSON(BytesToUTF8Text(rest), Connection.get());
  FWaits.RemoveSource(Connection.get());
}

void TbrzCommandLog::HandleServerError(const TbrzConnectionPtr& /*Connection*/, const std::string& Error) {
  ConsoleLine(Error);
}

void TbrzCommandLog::HandleServerException(const TbrzConnectionPtr& /*Connection*/, const Exception& E) {
  ConsoleLine(E.what());
}

void TbrzCommandLog::HandleServerMessage(const TbrzConnectionPtr& Connection, const std::string& Text) {
  // A WebSocket operator showed its token at the upgrade; an auth command changes nothing and its
  // token never reaches the command processor.
  if (IsAuthCommand(Text)) return;
  DoOperatorJSON(Text, Connection.get());
}

void TbrzCommandLog::HandleServerBinary(const TbrzConnectionPtr& Connection, TbrzMemoryStream& Data) {
  if (Connection && Connection->Transport() == TwsTransport::trpTCP) return TakeRawLines(Connection, Data);
  const std::string text = UTF8StreamToText(Data);
  if (IsAuthCommand(text)) return;
  DoOperatorJSON(text, Connection.get());
}

void TbrzCommandLog::HandleServerUnknownProtocol(const TbrzConnectionPtr& Connection, bool& Accept) {
  Accept = true;
  if (!Connection) return;
  Connection->SetTransport(TwsTransport::trpTCP);
  // Raw operators send one command per line and read one event per line.
  if (auto* server = dynamic_cast<TbrzWSConnectionServer*>(Connection.get())) server->SetTextTerminator("\n");
}

void TbrzCommandLog::TakeRawLines(const TbrzConnectionPtr& Connection, TbrzMemoryStream& Data) {
  std::vector<std::string> commands;
  auto result = TbrzOperatorList::TRawResult::Refused;
  bool admitted = false;
  int64_t waitMs = 0;
  {
    std::shared_lock<std::shared_mutex> guard(FServerLock);
    if (FOperators)
      result = FOperators->TakeRaw(Connection,
                                   std::string_view(reinterpret_cast<const char*>(Data.Memory()), Data.Size()),
                                   commands, &admitted, &waitMs);
  }
  if (admitted) AnnounceOperator(Connection);
  // Commands before an overlong one still run, in order.
  for (const std::string& command : commands) DoOperatorJSON(BytesToUTF8Text(command), Connection.get());
  if (result == TbrzOperatorList::TRawResult::Taken) return;
  const std::string guid = Connection->GetGuid(), ip = Connection->GetIP();
  if (result == TbrzOperatorList::TRawResult::Waiting) {
    const int seconds = WaitSeconds(waitMs);
    return RefuseRawOperator(Connection, FormatMsg(msg::kRawWaiting, seconds),
                             FormatMsg(msg::kRefusedWaiting, guid.c_str(), ip.c_str(), seconds), true);
  }
  if (result == TbrzOperatorList::TRawResult::Refused)
    return RefuseRawOperator(Connection, msg::kRawNotAuthorized, FormatMsg(msg::kRawRefused, guid.c_str(), ip.c_str()),
                             false);
  std::shared_lock<std::shared_mutex> guard(FServerLock);
  if (FServer) FServer->ReportError(Connection, FormatMsg(msg::kCommandLineTooLong, static_cast<int>(kMaxCommandLine)));
}

void TbrzCommandLog::RefuseRawOperator(const TbrzConnectionPtr& Connection, const std::string& Line,
                                       const std::string& ConsoleText, bool Waited) {
  // One error line for the operator alone, then it goes.
  RunQuietly([&] { Connection->WriteData(EventLine::Error(Line)); });
  {
    std::shared_lock<std::shared_mutex> guard(FServerLock);
    if (FServer) FServer->ReportTokenRefusal(Connection, ConsoleText, Waited);
  }
  RunQuietly([&] { Connection->DropConnection(); });
}

}  // namespace brz
