// A multi-producer multi-consumer queue with an optional bound: non-blocking send,
// length query, blocking receive and receive with a time-out, and an optional notification
// of a receiver that waits elsewhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quillvane_support {

enum class SendFailure { Full, Closed };
enum class RecvFailure { Timeout, Closed };

template <class T>
struct TrySendError {
    SendFailure kind;
    T value;  // handed back to the sender
};

template <class T>
class Channel {
public:
    static constexpr std::size_t UNBOUNDED = SIZE_MAX;

    explicit Channel(std::size_t capacity = UNBOUNDED) : capacity_(capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Queues the value unless the channel is full or closed; never blocks.
    std::expected<void, TrySendError<T>> try_send(T value) {
        std::shared_ptr<const std::function<void()>> notify;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return std::unexpected(TrySendError<T>{SendFailure::Closed, std::move(value)});
            }
            if (queue_.size() >= capacity_) {
                return std::unexpected(TrySendError<T>{SendFailure::Full, std::move(value)});
            }
            queue_.push_back(std::move(value));
            notify = notify_;
        }
        ready_.notify_one();
        if (notify) (*notify)();
        return {};
    }

    // Waits for a value; none once the channel is closed and drained.
    std::optional<T> recv() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        return pop_locked();
    }

    std::expected<T, RecvFailure> recv_timeout(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); })) {
            return std::unexpected(RecvFailure::Timeout);
        }
        auto value = pop_locked();
        if (!value) {
            return std::unexpected(RecvFailure::Closed);
        }
        return std::move(*value);
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(mutex_);
        return pop_locked();
    }

    std::size_t len() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    std::size_t capacity() const { return capacity_; }

    // Wakes every receiver; queued values can still be received.
    void close() {
        std::shared_ptr<const std::function<void()>> notify;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            notify = notify_;
        }
        ready_.notify_all();
        if (notify) (*notify)();
    }

    // Called on the sender's thread after each value is queued and after the channel is
    // closed, for a receiver that waits on something other than this channel (an event
    // loop); an empty function removes it.
    void set_notify(std::function<void()> notify) {
        auto shared = notify ? std::make_shared<const std::function<void()>>(std::move(notify)) : nullptr;
        std::lock_guard lock(mutex_);
        notify_ = std::move(shared);
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    std::optional<T> pop_locked() {
        if (queue_.empty()) {
            return std::nullopt;
        }
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    bool closed_ = false;
    std::shared_ptr<const std::function<void()>> notify_;
};

}  // namespace quillvane_support
