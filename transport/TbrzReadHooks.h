#pragma once
// What the application runs on a connection's reading thread (a client's loop) around the handling
// of input, so that it can batch what one read produces (the console hands a read's lines on in one write): Begin before
// a read is handled, Idle before a thread that reads by waiting sleeps for more input (what was
// collected must not wait with it; a loop's read step has End before the loop sleeps), End after the
// read was handled, also when handling it failed. Each is optional,
// runs on the reading thread and must not throw.

#include <functional>

namespace brz {

struct TbrzReadHooks {
  std::function<void()> Begin;
  std::function<void()> Idle;
  std::function<void()> End;
};

}  // namespace brz
