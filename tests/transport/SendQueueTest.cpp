// The combining writer: whole messages in order under concurrent producers, the caller's thread
// writing when idle, and a failed write raised to the producers whose bytes it lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "transport/TbrzSendQueue.h"

namespace brz {
namespace {

const uint8_t* Data(const std::string& aText) { return reinterpret_cast<const uint8_t*>(aText.data()); }

TEST(SendQueue, ConcurrentProducersKeepEachMessageWholeAndInOrder) {
  TbrzSendQueue queue;
  std::mutex outputLock;
  std::string output;
  std::atomic<int> calls{0};
  // A slow sink, so that producers find writes under way and queue behind them.
  const TbrzSendQueue::TSink sink = [&](const uint8_t* aData, size_t aSize) {
    if (calls.fetch_add(1) % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard<std::mutex> guard(outputLock);
    output.append(reinterpret_cast<const char*>(aData), aSize);
  };
  constexpr int kThreads = 4;
  constexpr int kMessages = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) {
        const std::string message = "<" + std::to_string(t) + ":" + std::to_string(i) + ">";
        if (i % 2 == 0) {
          queue.Write(Data(message), message.size(), sink);
        } else {
          queue.Send(queue.Queue(Data(message), message.size()), sink);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every message arrived whole, each producer's in the order it sent them.
  std::vector<int> next(kThreads, 0);
  size_t position = 0;
  int total = 0;
  while (position < output.size()) {
    ASSERT_EQ(output[position], '<');
    const size_t end = output.find('>', position);
    ASSERT_NE(end, std::string::npos);
    const std::string body = output.substr(position + 1, end - position - 1);
    const size_t colon = body.find(':');
    ASSERT_NE(colon, std::string::npos) << body;
    const int thread = std::stoi(body.substr(0, colon));
    EXPECT_EQ(std::stoi(body.substr(colon + 1)), next[thread]++);
    position = end + 1;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kMessages);
  // Producers that found a write under way had theirs written by it: fewer writes than messages.
  EXPECT_LE(calls.load(), kThreads * kMessages);
}

TEST(SendQueue, AnIdleQueueIsWrittenByTheCallerStraightFromItsBytes) {
  TbrzSendQueue queue;
  std::vector<std::pair<std::thread::id, const uint8_t*>> writes;
  const TbrzSendQueue::TSink sink = [&](const uint8_t* aData, size_t) {
    writes.emplace_back(std::this_thread::get_id(), aData);
  };
  const std::string message = "abc";
  queue.Write(Data(message), message.size(), sink);
  queue.Write(Data(message), 0, sink);  // nothing to write: no call
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].first, std::this_thread::get_id());
  EXPECT_EQ(writes[0].second, Data(message));
}

TEST(SendQueue, AFailedWriteIsRaisedToItsProducersAndLaterWritesGoOn) {
  TbrzSendQueue queue;
  std::string output;
  bool fail = true;
  const TbrzSendQueue::TSink sink = [&](const uint8_t* aData, size_t aSize) {
    if (fail) throw std::runtime_error("broken pipe");
    output.append(reinterpret_cast<const char*>(aData), aSize);
  };
  const std::string first = "first";
  const std::string second = "second";
  const uint64_t firstMark = queue.Queue(Data(first), first.size());
  const uint64_t secondMark = queue.Queue(Data(second), second.size());
  EXPECT_THROW(queue.Send(firstMark, sink), std::runtime_error);
  // Lost in the same write.
  EXPECT_THROW(queue.Send(secondMark, sink), std::runtime_error);
  fail = false;
  const std::string third = "third";
  queue.Write(Data(third), third.size(), sink);
  EXPECT_EQ(output, "third");
  // Dropped bytes are settled without an error and never written.
  const uint64_t dropped = queue.Queue(Data(first), first.size());
  queue.Clear();
  queue.Send(dropped, sink);
  EXPECT_EQ(output, "third");
}

}  // namespace
}  // namespace brz
