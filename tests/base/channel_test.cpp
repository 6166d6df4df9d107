/*
 * Checks a bounded queue between threads: first its results on a single thread, then blocking,
 * waking and loss under several. Closing refuses new items but leaves queued ones to be received,
 * and receivers see the end only after those. The threaded tests use short sleeps to let threads
 * block, and join their threads before reading final results.
 */
#include "base/channel.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavro {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BoundedFifoWithTrySendAndDrainAfterClose) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), SendStatus::kOk);
  EXPECT_EQ(ch.TrySend(2), SendStatus::kOk);
  EXPECT_EQ(ch.TrySend(3), SendStatus::kFull);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_EQ(ch.TrySend(4), SendStatus::kClosed);
  EXPECT_FALSE(ch.Send(5));
  // Items queued before the close are still delivered, in order, then the end.
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(ChannelTest, ReceiveUntilTimesOutThenSeesItemAndClose) {
  Channel<int> ch(1);
  int out = 0;
  EXPECT_EQ(ch.ReceiveUntil(std::chrono::steady_clock::now() + 20ms, out), RecvStatus::kTimeout);
  // An open but empty channel reports kTimeout here too, which keeps it distinct from kClosed.
  EXPECT_EQ(ch.TryReceive(out), RecvStatus::kTimeout);
  ASSERT_TRUE(ch.Send(7));
  EXPECT_EQ(ch.ReceiveUntil(std::chrono::steady_clock::now() + 1s, out), RecvStatus::kOk);
  EXPECT_EQ(out, 7);
  ch.Close();
  EXPECT_EQ(ch.ReceiveUntil(std::chrono::steady_clock::now() + 1s, out), RecvStatus::kClosed);
}

TEST(ChannelTest, SendBlocksWhileFullUntilReceived) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(2));
    sent = true;
  });
  // Gives the sender time to reach the full channel. If it starts late, sent is still false and
  // the check holds.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 1);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.Receive(), 2);
}

TEST(ChannelTest, CloseWakesBlockedSendersAndReceivers) {
  Channel<int> full(1);
  ASSERT_TRUE(full.Send(0));
  Channel<int> empty(1);
  std::atomic<int> senderResults{0};
  std::atomic<int> receiverEnds{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (!full.Send(1)) ++senderResults;
    });
    threads.emplace_back([&] {
      if (!empty.Receive()) ++receiverEnds;
    });
  }
  // A thread that has not blocked by now meets a closed channel instead and gets the same result,
  // so the counts do not depend on timing.
  std::this_thread::sleep_for(50ms);
  full.Close();
  empty.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(senderResults.load(), 3);
  EXPECT_EQ(receiverEnds.load(), 3);
  EXPECT_EQ(full.Receive(), 0);  // the item queued before the close survives
}

TEST(ChannelTest, ManyProducersOneConsumerLoseNothing) {
  Channel<int> ch(4);
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&ch, p] {
      // Producer p sends p * 2000 up to p * 2000 + 1999, so together the four send 0 to 7999 once
      // each.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
    });
  }
  // The close must wait for the producers, or a Send would fail. It has its own thread because the
  // main one must keep receiving: with room for 4 items, the producers would otherwise block for
  // good.
  std::thread closer([&] {
    for (auto& t : producers) t.join();
    ch.Close();
  });
  long long sum = 0;
  int count = 0;
  while (auto v = ch.Receive()) {
    sum += *v;
    ++count;
  }
  closer.join();
  const long long n = 4LL * kPerProducer;
  EXPECT_EQ(count, n);
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

}  // namespace
}  // namespace tavro
