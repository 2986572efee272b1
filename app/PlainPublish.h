#pragma once
// The commonest command, read in one pass without building the command document: an MQTT publish
// whose params hold only topic, text, qos (0, 1 or 2) and retain (true or false). Any other shape
// is left to the general reader, so only lines that read the same both ways are taken here.

#include <string>
#include <string_view>

namespace brz {

struct TbrzPlainPublish {
  std::string Topic;    // decoded as a string argument is
  std::string Payload;  // decoded as a string argument is
  int QoS = 0;          // 0 when absent, as an absent argument reads
  bool Retain = false;
};

// True when aLine is valid JSON of exactly that shape: {"message":"publish", "protocol":"mqtt",
// "params":{"topic":..., "text":..., ...}} with members in any order, each at most once, topic and
// text present. False leaves aOut unspecified and says nothing about the line.
bool ReadPlainPublish(std::string_view aLine, TbrzPlainPublish& aOut);

}  // namespace brz
