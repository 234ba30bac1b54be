#pragma once
// Objects the audio thread no longer uses, on their way to being freed off
// it, and the multi-producer channel that carries them to the dropper. The
// channel closes when its last sender goes.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "domain/renderer/automation.hpp"
#include "domain/renderer/inserts.hpp"
#include "domain/renderer/project.hpp"
#include "domain/renderer/routing.hpp"

namespace renderer {

enum class RetiredTag : std::uint8_t {
    Project = 0,
    InsertChain = 1,
    PitchShifter = 2,
    PitchPoints = 3,
    MidiClips = 4,
    AuditionSource = 5,
    RoutingPlan = 6,
    AutomationLanes = 7,
};

// Exactly one owned object (or none: an empty record).
struct RetiredObject {
    std::variant<std::monostate, std::unique_ptr<RenderProject>, std::unique_ptr<inserts::ProcessorChain>,
                 std::unique_ptr<LivePitchShifter>, std::unique_ptr<PitchPointList>, std::unique_ptr<MidiClipList>,
                 std::unique_ptr<AuditionSource>, std::unique_ptr<routing::RoutingPlan>,
                 std::unique_ptr<automation::LaneList>>
        object;

    RetiredObject() = default;
    template <class T>
    explicit RetiredObject(std::unique_ptr<T> p) : object(std::move(p)) {}

    bool empty() const { return object.index() == 0; }
    // The tag of the object held; only for a non-empty record.
    RetiredTag tag() const { return static_cast<RetiredTag>(object.index() - 1); }
};

namespace detail {
struct RetiredChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<RetiredObject> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

class RetiredSender {
public:
    explicit RetiredSender(std::shared_ptr<detail::RetiredChannelState> s) : state_(std::move(s)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    RetiredSender(const RetiredSender& o) : RetiredSender(o.state_) {}
    RetiredSender(RetiredSender&& o) noexcept : state_(std::move(o.state_)) {}
    RetiredSender& operator=(RetiredSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~RetiredSender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->ready.notify_all();
    }
    // Hands the object back when the receiver is gone.
    std::optional<RetiredObject> send(RetiredObject obj) {
        if (!state_) return obj;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return obj;
        state_->queue.push_back(std::move(obj));
        state_->ready.notify_one();
        return std::nullopt;
    }

private:
    std::shared_ptr<detail::RetiredChannelState> state_;
};

class RetiredReceiver {
public:
    explicit RetiredReceiver(std::shared_ptr<detail::RetiredChannelState> s) : state_(std::move(s)) {}
    RetiredReceiver(RetiredReceiver&&) = default;
    RetiredReceiver& operator=(RetiredReceiver&&) = default;
    ~RetiredReceiver() {
        if (!state_) return;
        std::deque<RetiredObject> left;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            left.swap(state_->queue);
        }
    }
    // Waits for the next object; nothing once every sender is gone and the
    // queue is empty.
    std::optional<RetiredObject> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (state_->queue.empty()) return std::nullopt;
        RetiredObject o = std::move(state_->queue.front());
        state_->queue.pop_front();
        return o;
    }

private:
    std::shared_ptr<detail::RetiredChannelState> state_;
};

// An unbounded multi-producer channel with one sender to clone from.
inline std::pair<RetiredSender, RetiredReceiver> retired_channel() {
    auto s = std::make_shared<detail::RetiredChannelState>();
    return {RetiredSender(s), RetiredReceiver(s)};
}

}  // namespace renderer
