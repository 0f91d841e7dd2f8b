/*
 * Checks that a PoisonableMutex guard destroyed while an exception propagates poisons the mutex,
 * that later locks then fail but still give up the value through into_inner, and that an exception
 * caught within the guard's scope leaves the mutex unpoisoned.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "quillvane_support/poison_mutex.hpp"

using namespace quillvane_support;

TEST(PoisonableMutex, ExceptionInsideTheLockPoisonsIt) {
    PoisonableMutex<int> mutex(5);
    {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard);
        **guard = 6;
    }
    EXPECT_FALSE(mutex.is_poisoned());
    try {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard);
        throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(mutex.is_poisoned());
    auto poisoned = mutex.lock();
    ASSERT_FALSE(poisoned);
    auto guard = std::move(poisoned.error()).into_inner();
    // The value is still 6, the last write before the throw.
    EXPECT_EQ(*guard, 6);
}

TEST(PoisonableMutex, ExceptionCaughtBeforeTheGuardEndsDoesNotPoison) {
    PoisonableMutex<int> mutex(0);
    {
        auto guard = mutex.lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_FALSE(mutex.is_poisoned());
}
