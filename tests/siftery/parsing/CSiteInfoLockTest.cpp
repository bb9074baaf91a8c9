// The site lock goes round its takers in the order they asked: a thread
// that takes it again and again never passes one that waits, a taker that
// gave up waiting passes its turn on, and the holder alone gives it back.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include "CSiteInfoLock.h"
#include "support/TestTiming.h"

using siftery::CSiteInfoLock;

namespace {

TEST(CSiteInfoLock, TurnsGoInTheOrderAskedAndAGivenUpTurnPassesOn) {
    CSiteInfoLock lock;
    std::mutex orderMutex;
    std::string strOrder;
    auto taker = [&](char cName) {
        return std::async(std::launch::async, [&, cName] {
            lock.Acquire();
            {
                std::lock_guard<std::mutex> guard(orderMutex);
                strOrder += cName;
            }
            EXPECT_TRUE(lock.Release());
        });
    };
    lock.Acquire();
    auto first = taker('a');
    ASSERT_TRUE(qvtest::WaitUntil([&] { return lock.GetWaiting() == 1; }));
    // Gives up while the lock is held: its turn, between a's and c's, passes on.
    auto givenUp = std::async(std::launch::async, [&] {
        return lock.AcquireUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    });
    EXPECT_FALSE(givenUp.get());
    EXPECT_EQ(lock.GetWaiting(), 1u);
    auto third = taker('c');
    ASSERT_TRUE(qvtest::WaitUntil([&] { return lock.GetWaiting() == 2; }));
    // A thread that keeps taking it, as a program reading in a loop does,
    // waits behind those that asked before it each time.
    auto looping = std::async(std::launch::async, [&] {
        for (int i = 0; i < 3; ++i) {
            lock.Acquire();
            {
                std::lock_guard<std::mutex> guard(orderMutex);
                strOrder += 'l';
            }
            lock.Release();
        }
    });
    ASSERT_TRUE(qvtest::WaitUntil([&] { return lock.GetWaiting() == 3; }));
    // Held again by its holder, and given back as often; another thread
    // cannot give it back.
    lock.Acquire();
    EXPECT_TRUE(lock.Release());
    EXPECT_FALSE(std::async(std::launch::async, [&] { return lock.Release(); }).get());
    EXPECT_EQ(lock.GetWaiting(), 3u);
    EXPECT_TRUE(lock.Release());
    first.get();
    third.get();
    looping.get();
    EXPECT_EQ(strOrder, "aclll");
    // Free again: taken at once, within a bound too.
    EXPECT_TRUE(lock.AcquireUntil(std::chrono::steady_clock::now() + qvtest::kLoadedBound));
    EXPECT_TRUE(lock.Release());
    EXPECT_EQ(lock.GetWaiting(), 0u);
}

}  // namespace
