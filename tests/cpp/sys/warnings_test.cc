/*
 * Checks that warn and warnf lines go, in order and without a trailing line break, to the
 * innermost WarningCollector alive on the calling thread, that take empties the collector, that
 * long lines survive whole, and that lines with no collector reach standard error ending in
 * exactly one line break.
 */
#include "sys/warnings.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

TEST(Warnings, CollectorTakesLinesOfItsThreadInOrder) {
  WarningCollector outer;
  warnf("first %d\n", 1);  // the line break is not part of the warning
  {
    WarningCollector inner;
    // While inner is alive, outer gets nothing: its later take holds only "first 1" and "second".
    warn("to the inner one");
    EXPECT_EQ(inner.take(), std::vector<std::string>{"to the inner one"});
  }
  warn("second");
  // Another thread has no collector: its line goes to standard error.
  testing::internal::CaptureStderr();
  std::thread([] { warnf("from a %s thread", "background"); }).join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "from a background thread\n");
  EXPECT_EQ(outer.take(), (std::vector<std::string>{"first 1", "second"}));
  EXPECT_TRUE(outer.take().empty());
}

TEST(Warnings, LongLinesAreKeptWhole) {
  // Lengths just under, at and well past 1024 bytes, plus the two angle brackets, must come back
  // unbroken.
  for (size_t n : {size_t{1022}, size_t{1023}, size_t{1024}, size_t{5000}}) {
    WarningCollector c;
    const std::string body(n, 'x');
    warnf("<%s>", body.c_str());
    EXPECT_EQ(c.take(), std::vector<std::string>{"<" + body + ">"}) << n;
  }
}

TEST(Warnings, WithoutCollectorGoesToStderr) {
  testing::internal::CaptureStderr();
  warn("plain line\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "plain line\n");
}

}  // namespace
}  // namespace tarnwick
