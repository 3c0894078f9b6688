#pragma once
// A test whose own thread is the main thread and pumps the main-thread queue.

#include <gtest/gtest.h>

#include <functional>

#include "platform/rtl/MainThread.h"

namespace ferrowire::testing {

class MainThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { rtl::MainThread::SetCurrent(); }
  void TearDown() override { rtl::MainThread::Reset(); }

  // Pumps the queue until done() or timeoutMs; returns done().
  static bool PumpUntil(const std::function<bool()>& done, int64_t timeoutMs = 5000)
  {
    return rtl::MainThread::PumpUntil(done, timeoutMs);
  }
};

}  // namespace ferrowire::testing
