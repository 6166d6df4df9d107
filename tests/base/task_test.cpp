#include "base/task.h"

#include <pthread.h>

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(TaskTest, RunsNamedAndReportsEscapedExceptions) {
  std::promise<std::string> name;
  spawnTask("a-very-long-task-name", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  EXPECT_EQ(name.get_future().get(), "a-very-long-tas");

  std::promise<std::string> report;
  SetTaskFailureReporter([&](const std::string& text) { report.set_value(text); });
  spawnTask("thrower", [] { throw std::runtime_error("boom"); });
  EXPECT_EQ(report.get_future().get(), "task thrower: boom");
  SetTaskFailureReporter(nullptr);
}

}  // namespace
}  // namespace tavro
