/*
 * Checks named background tasks and the serial queue, including what happens when their code
 * throws. Promises carry results from the worker threads to the test, so it waits for real events
 * instead of sleeping. The queue test uses a gate to hold the first job, which makes the fill
 * level exact when the capacity is tried.
 */
#include "base/task.h"
#include "base/serial.h"

#ifdef _WIN32
#include <windows.h>

#include "base/wide.h"
#else
#include <pthread.h>
#endif

#include <future>
#include <mutex>
#include <thread>
#include <vector>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tavro {
namespace {

std::string thisThreadName() {
#ifdef _WIN32
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time, so the test program still loads on a Windows without this function; the
  // name is then empty.
  const auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  PWSTR text = nullptr;
  if (get == nullptr || FAILED(get(::GetCurrentThread(), &text))) return "";
  std::string name = Narrow(text);
  ::LocalFree(text);
  return name;
#else
  // Larger than Linux needs, where a thread name has at most 15 characters and a final NUL.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
#endif
}

TEST(TaskTest, RunsNamedAndReportsEscapedExceptions) {
  std::promise<std::string> name;
  spawnTask("a-very-long-task-name", [&] { name.set_value(thisThreadName()); });
  // The 21 characters given are cut to 15 rather than the name being refused.
  EXPECT_EQ(name.get_future().get(), "a-very-long-tas");

  std::promise<std::string> report;
  SetTaskFailureReporter([&](const std::string& text) { report.set_value(text); });
  spawnTask("thrower", [] { throw std::runtime_error("boom"); });
  EXPECT_EQ(report.get_future().get(), "task thrower: boom");
  // The reporter refers to a local promise, so it must be removed before the test returns.
  SetTaskFailureReporter(nullptr);
}

// Jobs run in the order posted, off the posting thread, one at a time; a failing job does not
// stop the queue; a full queue refuses; jobs queued before the queue goes still run.
TEST(SerialQueueTest, RunsInOrderOffThePosterAndDrainsAfterClose) {
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::promise<void> last, running;
  bool offPoster = false;
  const auto poster = std::this_thread::get_id();
  {
    SerialQueue q("serial-test", 3);
    ASSERT_TRUE(q.Post([&, open] {
      running.set_value();
      open.wait();  // holds the queue so the next posts pile up
      std::lock_guard lock(mu);
      offPoster = std::this_thread::get_id() != poster;
      order.push_back(1);
    }));
    // Once the first job runs it no longer takes up a waiting place, so the next three fill the
    // capacity exactly. Without this wait the third of them could be refused.
    running.get_future().wait();
    ASSERT_TRUE(q.Post([] { throw std::runtime_error("job broke"); }));
    ASSERT_TRUE(q.Post([&] {
      std::lock_guard lock(mu);
      order.push_back(3);
    }));
    ASSERT_TRUE(q.Post([&] {
      std::lock_guard lock(mu);
      order.push_back(4);
      last.set_value();
    }));
    EXPECT_FALSE(q.Post([] {})) << "a fourth waiting job exceeds the capacity of 3";
    // Must come before the queue goes out of scope: with the gate shut the first job never ends
    // and the later ones never run.
    gate.set_value();
  }
  last.get_future().wait();
  std::lock_guard lock(mu);
  // The throwing job adds nothing, hence the missing 2, and the jobs after it still ran.
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
  EXPECT_TRUE(offPoster);
}

}  // namespace
}  // namespace tavro
