#pragma once
// The texts of --help and --version. The command reference here, the man page and the published
// command schema describe the same commands; a test checks that every command appears in each.

namespace brz {

// Filled with the program's version, then OpenSSL's and zlib's (as the libraries report them at run time).
inline constexpr const char* kVersionLine = "brzmqtt %s (OpenSSL %s, zlib %s)";

inline constexpr const char* kUsage[] = {
    "Usage: brzmqtt [SWITCH]...",
    "A console MQTT 3.1.1 / 5.0 client: one JSON command per line on standard input, one JSON event line",
    "per event on standard output. The line HELP prints the command reference; EXIT or the end of input",
    "ends the program.",
    "",
    "Switches (they start with - or /, letter case is ignored):",
    "  -server                 listen for remote operators on all addresses, port 8080",
    "  -server.ip ADDRESS      listen on this address only (also -server.ip:ADDRESS)",
    "  -server.port PORT       listen on this port (also -server.port:PORT)",
    "  -server.token TOKEN     remote operators must present TOKEN (default: $BRZ_SERVER_TOKEN)",
    "  -server.origin MASKS    WebSocket origins allowed (default: the request's own host, or none sent)",
    "  -server.cert FILE       the remote-control socket speaks TLS with this certificate",
    "  -server.key FILE        and this private key",
    "  -json                   standard output carries JSON lines only; the rest goes to standard error",
    "  -details                event lines carry everything the packet carried",
    "  -timestamps             every event line gets a \"time\" member (UTC, milliseconds)",
    "  -errors                 diagnostics also become \"error\" event lines",
    "  -drain SECONDS          at end of input, wait up to SECONDS for QoS 1/2 flows (default 10)",
    "  --help                  print this text and end",
    "  --version               print the version and end",
    "",
    "Connection commands:",
    "  open          {\"message\":\"open\", \"params\":{\"url\":\"tcp://127.0.0.1:1883\"}}",
    "                connect; schemes tcp, tcps, ws, wss",
    "  close         {\"message\":\"close\", \"params\":{\"code\":1000}}",
    "                end the connection (with a WebSocket close code)",
    "  write         {\"message\":\"write\", \"params\":{\"text\":\"raw text\"}}",
    "                send a raw text message",
    "  broadcast     {\"message\":\"broadcast\", \"params\":{\"text\":\"to all\"}}",
    "                send #brz_broadcast: followed by the text",
    "  heartbeat     {\"message\":\"heartbeat\", \"params\":{\"heartbeat\":{\"enabled\":true, \"interval\":30}}}",
    "                connection heartbeat, seconds",
    "  watchdog      {\"message\":\"watchdog\", \"params\":{\"watchdog\":{\"enabled\":true, \"interval\":10}}}",
    "                reopen lost connections, seconds",
    "  tls           {\"message\":\"tls\", \"params\":{\"verify\":true, \"ca\":\"ca.pem\", \"version\":\"auto\"}}",
    "                also capath, cert, key, keypassword, servername, alpn, ciphers",
    "  proxy         {\"message\":\"proxy\", \"params\":{\"url\":\"socks5://user:pass@127.0.0.1:1080\"}}",
    "                schemes http, socks4, socks4a, socks5; {\"enabled\":false} turns it off",
    "  websocket     {\"message\":\"websocket\", \"params\":{\"headers\":{\"Authorization\":\"Bearer x\"},"
    " \"compression\":\"none\"}}",
    "                request headers, compression (permessage-deflate, deflate-frame, none), protocol",
    "",
    "MQTT commands (\"protocol\":\"mqtt\"):",
    "  api           {\"message\":\"api\", \"protocol\":\"mqtt\", \"params\":{\"version\":\"5.0\"}}",
    "                MQTT 5.0 (anything else: 3.1.1)",
    "  authentication {\"message\":\"authentication\", \"protocol\":\"mqtt\", \"params\":{\"enabled\":true,"
    " \"username\":\"u\", \"password\":\"p\"}}",
    "                user name and password for CONNECT",
    "  session       {\"message\":\"session\", \"protocol\":\"mqtt\", \"params\":{\"clientid\":\"probe-1\","
    " \"cleansession\":false}}",
    "                also sessionexpiry, resubscribe, inflight, properties",
    "  will          {\"message\":\"will\", \"protocol\":\"mqtt\", \"params\":{\"enabled\":true, \"topic\":\"dev/status\","
    " \"text\":\"offline\", \"qos\":1, \"retain\":true}}",
    "                last will; also properties",
    "  subscribe     {\"message\":\"subscribe\", \"protocol\":\"mqtt\", \"params\":{\"topic\":\"dev/#\", \"qos\":1}}",
    "                or \"topics\": a list of filters or {\"topic\", \"qos\", \"nolocal\", \"retainaspublished\","
    " \"retainhandling\"}",
    "  unsubscribe   {\"message\":\"unsubscribe\", \"protocol\":\"mqtt\", \"params\":{\"topics\":[\"dev/#\"]}}",
    "                or \"topic\": one filter",
    "  publish       {\"message\":\"publish\", \"protocol\":\"mqtt\", \"params\":{\"topic\":\"t\", \"text\":\"x\","
    " \"qos\":1, \"retain\":false}}",
    "                payload as \"text\", \"hex\" or \"base64\"; also properties",
    "  disconnect    {\"message\":\"disconnect\", \"protocol\":\"mqtt\", \"params\":{\"reasoncode\":4}}",
    "                MQTT DISCONNECT (0x04: with will message)",
    "  heartbeat     {\"message\":\"heartbeat\", \"protocol\":\"mqtt\", \"params\":{\"enabled\":true, \"interval\":30}}",
    "                MQTT keep-alive, seconds",
    "",
    "Scripting and output:",
    "  wait          {\"message\":\"wait\", \"params\":{\"event\":\"publish\", \"count\":1, \"timeout\":5}}",
    "                read no further command until the lines arrived or the time is up; also \"match\"",
    "  output        {\"message\":\"output\", \"params\":{\"details\":true, \"timestamps\":true, \"errors\":true}}",
    "                what event lines carry",
    "  auth          {\"message\":\"auth\", \"params\":{\"token\":\"TOKEN\"}}",
    "                a raw TCP remote operator's first command when the server has a token",
    "",
    "Exit status at end of input: 0 everything done; 1-5 or 128-162 the broker refused the last connection",
    "(its CONNACK reason code); 1 another failure; 6 publishes left unacknowledged or unsent; 7 a wait",
    "timed out. EXIT ends with 0.",
    "",
    "One-line commands, with the options of mosquitto_pub, mosquitto_sub and mosquitto_rr:",
    "  brzmqtt pub -t TOPIC -m TEXT | -f FILE | -l | -s | -n [OPTION]...",
    "  brzmqtt sub -t FILTER... [-v] [-C N] [-W SECONDS] [-F FORMAT] [OPTION]...",
    "  brzmqtt rr -t TOPIC -e RESPONSE-TOPIC -m TEXT [OPTION]...",
    "  (brzmqtt pub --help etc. list every option; brzmqtt completion bash|zsh prints a completion script)",
    "",
    "See brzmqtt(1) for the event lines, the files and the security of -server.",
};

}  // namespace brz
