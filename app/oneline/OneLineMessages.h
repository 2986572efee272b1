/*
 * Holds the texts the pub, sub and rr commands print, as constant C strings. Texts containing %s
 * or %c are printf-style formats. The shown callers pass them to FormatMsg with matching
 * arguments, sometimes nesting one formatted text inside kOneLineError. Changing a placeholder
 * therefore means changing every call that fills it.
 */
#pragma once
// Texts of the one-line commands (brzmqtt pub, sub, rr). Where a text is what the users of the
// well-known clients read on standard error, it says the same.

namespace brz::msg {

// Takes the command word from OneLineName, such as "sub".
inline constexpr const char* kOneLineUsageHint = "Use 'brzmqtt %s --help' to see usage.";
// ParseOneLine fills it with CLI11's error text, and ExpandOptionsFiles fills it with an already
// formatted kOneLineOptionsFile.
inline constexpr const char* kOneLineError = "Error: %s";
inline constexpr const char* kOneLineNoTopicSub = "You must specify a topic to subscribe to.";
inline constexpr const char* kOneLineNoTopicPub = "No topic specified.";
inline constexpr const char* kOneLineNoTopicRR = "A topic and a response topic must be given (-t and -e).";
inline constexpr const char* kOneLineOneMessage = "Only one type of message can be sent at once.";
inline constexpr const char* kOneLineNoMessage = "Both topic and message must be supplied.";
inline constexpr const char* kOneLineBadVersion = "Invalid protocol version '%s'.";
inline constexpr const char* kOneLineV31 = "MQTT 3.1 is not supported; use -V 311 or -V 5.";
inline constexpr const char* kOneLineBadPort = "Invalid port given: %s";
inline constexpr const char* kOneLineCleanNeedsId = "You must provide a client id if you are using the -c option.";
inline constexpr const char* kOneLineBadURL = "Invalid URL for -L: %s";
inline constexpr const char* kOneLineBadProperty = "Invalid property '%s' for the %s command.";
inline constexpr const char* kOneLinePropertyCommand = "Invalid command '%s' for -D.";
inline constexpr const char* kOneLinePropertiesNeedV5 = "-D properties need MQTT 5 (-V 5).";
inline constexpr const char* kOneLineBadNumber = "Invalid number '%s' for %s.";
// Takes two strings: the path, then the system's error text.
inline constexpr const char* kOneLineFileUnreadable = "Unable to read file \"%s\": %s";
// Takes two strings: the options file path, then the text of strerror(errno).
inline constexpr const char* kOneLineOptionsFile = "Unable to read options file \"%s\": %s";
// Takes the character FormatProblem stopped on.
inline constexpr const char* kOneLineFormatSpecifier = "Invalid format specifier '%c'.";
inline constexpr const char* kOneLineFormatIncomplete = "Incomplete format specifier.";
inline constexpr const char* kOneLineEscapeIncomplete = "Incomplete escape specifier.";
// Takes the character that follows the backslash.
inline constexpr const char* kOneLineEscapeInvalid = "Invalid escape specifier '%c'.";
inline constexpr const char* kOneLineWillNeedsTopic = "Will payload or qos given but no will topic.";
inline constexpr const char* kOneLineTimedOut = "Timed out";
inline constexpr const char* kOneLineRefused = "Connection error: %s";
inline constexpr const char* kOneLineConnectFailed = "Error: %s";
inline constexpr const char* kOneLineConnectEnded = "the connection ended before the broker answered";
inline constexpr const char* kOneLineConnectClosed = "the connection closed before the broker answered";
// Starts with the program name instead of "Error:", and takes the reason for the lost connection.
inline constexpr const char* kOneLineLost = "brzmqtt: connection lost (%s); reconnecting";
inline constexpr const char* kOneLineReconnected = "brzmqtt: reconnected";
// Takes the topic of the message.
inline constexpr const char* kOneLinePayloadNotJSON = "Error: Message payload is not valid JSON on topic %s.";
inline constexpr const char* kOneLineRRNeedsV5 = "rr needs MQTT 5; -V 311 is refused.";
inline constexpr const char* kOneLineCompletionShell = "completion: give bash or zsh";
// Takes the text given to -A, as it was given.
inline constexpr const char* kOneLineBindAddress = "-A: give a local IPv4 or IPv6 address such as 127.0.0.2 or ::1 (got \"%s\").";
inline constexpr const char* kOneLineTLSVersion = "--tls-version: give tlsv1.2 or tlsv1.3.";

}  // namespace brz::msg
