#pragma once
// The send time a bench publisher writes at the start of its payload, so a receiver measures the
// publish-to-receipt latency: the marker "brzbench" and 8 bytes of CLOCK_MONOTONIC microseconds,
// big-endian. The clock is the machine's own: publisher and receiver must run on one machine.

#include <time.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace brz {

inline constexpr char kBenchStampMarker[8] = {'b', 'r', 'z', 'b', 'e', 'n', 'c', 'h'};
inline constexpr size_t kBenchStampSize = 16;

inline uint64_t MonotonicMicros() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Writes the stamp over the first 16 bytes; a shorter payload carries none.
inline void WriteBenchStamp(std::string& aPayload, uint64_t aMicros) {
  if (aPayload.size() < kBenchStampSize) return;
  std::memcpy(aPayload.data(), kBenchStampMarker, sizeof kBenchStampMarker);
  for (int i = 0; i < 8; ++i) aPayload[8 + static_cast<size_t>(i)] = static_cast<char>(aMicros >> (56 - 8 * i));
}

// The stamp of a payload, or 0 when it carries none.
inline uint64_t ReadBenchStamp(const std::string& aPayload) {
  if (aPayload.size() < kBenchStampSize || std::memcmp(aPayload.data(), kBenchStampMarker, sizeof kBenchStampMarker) != 0)
    return 0;
  uint64_t micros = 0;
  for (size_t i = 8; i < kBenchStampSize; ++i) micros = (micros << 8) | static_cast<uint8_t>(aPayload[i]);
  return micros;
}

}  // namespace brz
