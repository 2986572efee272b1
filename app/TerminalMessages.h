/*
 * Fixed texts of the interactive terminal, held as constexpr C strings: the pieces of the prompt,
 * the error texts the short-command parser puts after the command name, and the help lines of each
 * short command. An error text that names the offending word ends in a space or colon, because the
 * word is appended straight after it. Each help array is passed by reference to Spec in the
 * short-command table, so its element count is taken from the array and a new line needs no
 * separate count.
 */
#pragma once
// Every fixed text of the interactive terminal.

namespace brz::msg {

// The prompt, by connection state.
inline constexpr const char* kPromptNotConnected = "not connected";
// The prompt pieces carry their own leading and trailing spaces; keep them when the wording
// changes.
inline constexpr const char* kPromptConnecting = "connecting ";
inline constexpr const char* kPromptMQTT = " MQTT ";
inline constexpr const char* kPromptSubscription = " sub";
inline constexpr const char* kPromptEnd = "> ";

// Short commands: what is wrong with a typed line.
inline constexpr const char* kShortUnterminatedQuote = "unterminated quote";
// The word follows directly: "pub" with "-z" gives "pub: unknown option -z". A flag given a value,
// such as "--retain=1", is also reported with this text.
inline constexpr const char* kShortUnknownOption = "unknown option ";
inline constexpr const char* kShortMissingValue = "a value is missing after ";
inline constexpr const char* kShortBadQoS = "QoS must be 0, 1 or 2, not ";
inline constexpr const char* kShortBadNumber = "not a number: ";
// Shown when the --protocol-version value matches none of the spellings Con checks; the accepted
// set lives in Con, so a change to one should be mirrored in the other.
inline constexpr const char* kShortBadVersion = "protocol version must be 5, 311, 31, mqttv5, mqttv311, 5.0 or 3.1.1, not ";
// Con also takes the bare forms "1.2" and "1.3"; the accepted values are decided there, not here.
inline constexpr const char* kShortBadTLSVersion = "TLS version must be tlsv1.2 or tlsv1.3, not ";
// Used both for a URL without "://" and for an unknown scheme; mqtt and mqtts are mapped to tcp
// and tcps before the scheme is checked.
inline constexpr const char* kShortBadURL = "URL scheme must be mqtt, mqtts, tcp, tcps, ws or wss: ";
inline constexpr const char* kShortMissingTopic = "a topic is missing (-t TOPIC)";
inline constexpr const char* kShortMissingHost = "a broker is missing (con URL, or -h HOST)";
inline constexpr const char* kShortMissingResponse = "a response topic is missing (-e TOPIC)";
// Payload refuses a pub or rr with neither -m nor -n, so an empty payload is only sent when asked
// for.
inline constexpr const char* kShortMissingMessage = "a message is missing (-m TEXT, or -n for an empty one)";
inline constexpr const char* kShortMessageTwice = "give one of -m and -n";
inline constexpr const char* kShortExtraWord = "unexpected word ";
inline constexpr const char* kShortUnknownHelp = "no short command ";
inline constexpr const char* kShortRRNeedsV5 = "rr: a response topic needs MQTT 5 (con -V 5 ...)";

// `help` at the terminal: the --help text, then these lines.
inline constexpr const char* kShortHelp[] = {
    "",
    "Short commands at the terminal (help COMMAND for one; JSON command lines work as well):",
    "  pub   -t TOPIC (-m TEXT | -n) [-q QOS] [-r]        publish",
    "  sub   -t FILTER [-t FILTER]... [-q QOS]            subscribe",
    "  unsub -t FILTER [-t FILTER]...                     unsubscribe",
    "  con   [URL] [-h HOST] [-p PORT] [-V 5|311] [-i ID] [-u USER] [-P PASS] [-k SECONDS] [-c] [-x SECONDS]",
    "        [--will-topic T --will-payload P --will-qos Q --will-retain]",
    "        [--cafile F] [--capath D] [--cert F --key F] [--insecure] [--tls-version V]   connect",
    "  dis                                                disconnect (MQTT DISCONNECT)",
    "  rr    -t TOPIC -e RESPONSE-TOPIC (-m TEXT | -n) [-q QOS] [-W SECONDS]  request and await the response",
    "  help  [COMMAND]                                    this text",
    "Keys: Tab completes; Up/Down and Ctrl-R search the history; Ctrl-C clears the line, on an empty",
    "line it ends as Ctrl-D (end of input) does: QoS 1/2 flows finish, then DISCONNECT.",
};

// The first element of each help array is the synopsis. HelpText joins the elements with newlines
// and adds no final newline.
inline constexpr const char* kShortHelpPub[] = {
    "pub -t TOPIC (-m TEXT | -n) [-q QOS] [-r]",
    "  -t, --topic TOPIC     the topic to publish to",
    "  -m, --message TEXT    the payload (JSON escapes such as \\n are decoded)",
    "  -n, --null-message    an empty payload",
    "  -q, --qos QOS         0, 1 or 2 (default 0)",
    "  -r, --retain          the broker keeps the message",
};
inline constexpr const char* kShortHelpSub[] = {
    "sub -t FILTER [-t FILTER]... [-q QOS]",
    "  -t, --topic FILTER    a topic filter; give -t again for more",
    "  -q, --qos QOS         the maximum QoS for every filter (default 0)",
};
inline constexpr const char* kShortHelpUnsub[] = {
    "unsub -t FILTER [-t FILTER]...",
    "  -t, --topic FILTER    a topic filter to unsubscribe; give -t again for more",
};
// Lists the con options of the short-command table, with -L also reachable as a bare URL word.
inline constexpr const char* kShortHelpCon[] = {
    "con [URL] [-h HOST] [-p PORT] [-V 5|311] [-i ID] [-u USER] [-P PASS] [-k SECONDS] [-c]",
    "  URL, -L, --url URL    mqtt://, mqtts://, tcp://, tcps://, ws:// or wss:// (default port 1883, TLS 8883)",
    "  -h, --host HOST       the broker's host (with -p, --port PORT)",
    "  -V, --protocol-version 5 or 311",
    "  -i, --id ID           the client identifier",
    "  -u, --username USER   with -P, --pw PASSWORD",
    "  -k, --keepalive SECONDS",
    "  -c, --disable-clean-session",
    "  -x, --session-expiry-interval SECONDS   (MQTT 5)",
    "  --cafile FILE, --capath DIR, --cert FILE --key FILE, --insecure (no verification),",
    "  --tls-version tlsv1.2|tlsv1.3   TLS settings (the tls command)",
    "  --will-topic TOPIC --will-payload TEXT --will-qos QOS --will-retain   the last will",
};
inline constexpr const char* kShortHelpDis[] = {
    "dis",
    "  sends MQTT DISCONNECT and ends the connection",
};
// Describes the four lines Rr emits: subscribe, publish with the response topic property, wait for
// one publish, unsubscribe. The default of 10 seconds must stay equal to Rr's timeout.
inline constexpr const char* kShortHelpRr[] = {
    "rr -t TOPIC -e RESPONSE-TOPIC (-m TEXT | -n) [-q QOS] [-W SECONDS]",
    "  subscribes to the response topic, publishes the request with that response topic (MQTT 5),",
    "  waits for one message on it (-W, default 10 seconds), then unsubscribes",
};
// help takes at most one command name; further words are ignored by HelpText.
inline constexpr const char* kShortHelpHelp[] = {
    "help [COMMAND]",
    "  the command reference, or one short command's options",
};

}  // namespace brz::msg
