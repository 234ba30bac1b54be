#pragma once
// A multi-producer channel of values: unbounded, or bounded with a waiting
// and a non-waiting send. It closes for the receiver when its last sender
// goes, and for the senders when the receiver goes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace capture {

template <class T>
struct ChannelState {
    std::mutex lock;
    std::condition_variable ready;  // a value or the last sender gone
    std::condition_variable room;   // room or the receiver gone
    std::deque<T> queue;
    std::size_t bound = 0;  // 0: unbounded
    std::size_t senders = 0;
    bool receiver = true;
};

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) { join(); }
    Sender(const Sender& o) : state_(o.state_) { join(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { leave(); }

    explicit operator bool() const { return state_ != nullptr; }

    // Waits for room; false when the receiver is gone.
    bool send(T value) {
        if (!state_) return false;
        std::unique_lock l(state_->lock);
        state_->room.wait(l, [&] { return !state_->receiver || state_->bound == 0 || state_->queue.size() < state_->bound; });
        if (!state_->receiver) return false;
        state_->queue.push_back(std::move(value));
        state_->ready.notify_one();
        return true;
    }
    // Never waits; false when full or the receiver is gone.
    bool try_send(T value) {
        if (!state_) return false;
        std::lock_guard l(state_->lock);
        if (!state_->receiver || (state_->bound != 0 && state_->queue.size() >= state_->bound)) return false;
        state_->queue.push_back(std::move(value));
        state_->ready.notify_one();
        return true;
    }

private:
    void join() {
        if (!state_) return;
        std::lock_guard l(state_->lock);
        ++state_->senders;
    }
    void leave() {
        if (!state_) return;
        std::lock_guard l(state_->lock);
        if (--state_->senders == 0) state_->ready.notify_all();
        state_.reset();
    }
    std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        state_ = std::move(o.state_);
        return *this;
    }
    ~Receiver() { close(); }

    // Waits for a value; none once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        std::unique_lock l(state_->lock);
        state_->ready.wait(l, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop();
    }
    std::optional<T> try_recv() {
        std::lock_guard l(state_->lock);
        return pop();
    }

private:
    std::optional<T> pop() {
        if (state_->queue.empty()) return std::nullopt;
        T v = std::move(state_->queue.front());
        state_->queue.pop_front();
        state_->room.notify_one();
        return v;
    }
    void close() {
        if (!state_) return;
        std::lock_guard l(state_->lock);
        state_->receiver = false;
        state_->queue.clear();
        state_->room.notify_all();
        state_.reset();
    }
    std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t bound = 0) {
    auto s = std::make_shared<ChannelState<T>>();
    s->bound = bound;
    Sender<T> tx(s);
    return {std::move(tx), Receiver<T>(std::move(s))};
}

}  // namespace capture
