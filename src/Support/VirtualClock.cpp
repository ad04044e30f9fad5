/*
 * Keeps the virtual timers in a State that the clock and its handles' Control objects share;
 * handles hold it weakly, so cancel() and isActive() do nothing once the clock is gone. Each timer
 * sits in two maps kept in step: queue orders ids by due time, and entries finds a timer's key and
 * data by id. advance() takes the earliest due timer off both maps, sets now to its due time, runs
 * or re-arms it, delivers posted events, and repeats up to the target.
 */
#include "Support/VirtualClock.h"

#include <QCoreApplication>

namespace mirelo {

struct VirtualClock::State {
    struct Entry {
        double due = 0;
        double interval = 0; // 0 for one-shot
        std::function<void()> callback;
        QPointer<QObject> context;
        bool hasContext = false;
    };
    using Key = std::pair<double, std::uint64_t>;

    void remove(std::uint64_t id) {
        auto it = entries.find(id);
        if (it == entries.end()) {
            return;
        }
        queue.erase(it->second.first);
        entries.erase(it);
    }

    double now = 0;
    std::uint64_t nextSequence = 1;
    // Ordered by due time, then by id; ids grow with each add(), so two timers due at the same
    // time fire in the order they were scheduled.
    std::map<Key, std::uint64_t> queue;
    std::map<std::uint64_t, std::pair<Key, Entry>> entries;
};

class VirtualClock::Control final : public detail::TimerControl {
public:
    Control(std::weak_ptr<State> state, std::uint64_t id)
        : m_state(std::move(state))
        , m_id(id) {}
    void cancel() override {
        if (auto state = m_state.lock()) {
            state->remove(m_id);
        }
    }
    bool isActive() const override {
        auto state = m_state.lock();
        return state && state->entries.count(m_id) != 0;
    }

private:
    std::weak_ptr<State> m_state;
    std::uint64_t m_id;
};

VirtualClock::VirtualClock()
    : m_state(std::make_shared<State>()) {}

VirtualClock::~VirtualClock() = default;

double VirtualClock::now() const {
    return m_state->now;
}

TimerHandle VirtualClock::schedule(double delaySeconds, std::function<void()> callback) {
    const auto id = add(m_state->now + std::max(0.0, delaySeconds), 0, std::move(callback), nullptr);
    return TimerHandle(std::make_unique<Control>(m_state, id));
}

TimerHandle VirtualClock::scheduleRepeating(double intervalSeconds, std::function<void()> callback) {
    // The interval is kept at 1e-9 or more so that a repeating timer always moves forward; at 0 it
    // would be re-armed at the same due time and advance() would never leave its loop.
    const double interval = std::max(1e-9, intervalSeconds);
    const auto id = add(m_state->now + interval, interval, std::move(callback), nullptr);
    return TimerHandle(std::make_unique<Control>(m_state, id));
}

void VirtualClock::runAfter(double delaySeconds, QObject* context, std::function<void()> callback) {
    add(m_state->now + std::max(0.0, delaySeconds), 0, std::move(callback), context);
}

std::uint64_t VirtualClock::add(double due, double interval, std::function<void()> callback,
                                QObject* context) {
    const auto id = m_state->nextSequence++;
    State::Entry entry{due, interval, std::move(callback), QPointer<QObject>(context), context != nullptr};
    const State::Key key{due, id};
    m_state->queue.emplace(key, id);
    m_state->entries.emplace(id, std::make_pair(key, std::move(entry)));
    return id;
}

int VirtualClock::pendingTimerCount() const {
    return static_cast<int>(m_state->entries.size());
}

void VirtualClock::deliverPostedEvents() {
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::sendPostedEvents();
    }
}

void VirtualClock::advance(double seconds) {
    State& state = *m_state;
    const double target = state.now + std::max(0.0, seconds);
    deliverPostedEvents();
    // Checked afresh on each pass, so timers that callbacks add or re-arm before the target also
    // run in this call. Example: now 0 and a repeating 1.0 timer; advance(2.5) runs it at 1 and 2,
    // leaves it due at 3, and ends with now 2.5.
    while (!state.queue.empty() && state.queue.begin()->first.first <= target) {
        const auto id = state.queue.begin()->second;
        auto it = state.entries.find(id);
        state.queue.erase(state.queue.begin());
        // Moved out and erased before it runs, so a one-shot callback that cancels its own handle
        // finds nothing and pendingTimerCount no longer counts it.
        State::Entry entry = std::move(it->second.second);
        state.entries.erase(it);
        state.now = std::max(state.now, entry.due);

        if (entry.interval > 0) {
            // Re-armed before running, so the callback can cancel its own timer; the id
            // stays the same so the handle keeps controlling it.
            const State::Key key{entry.due + entry.interval, id};
            auto callback = entry.callback;
            State::Entry next{key.first, entry.interval, entry.callback, {}, false};
            state.queue.emplace(key, id);
            state.entries.emplace(id, std::make_pair(key, std::move(next)));
            callback();
        } else if (!entry.hasContext || entry.context) {
            entry.callback();
        }
        deliverPostedEvents();
    }
    state.now = target;
    deliverPostedEvents();
}

} // namespace mirelo
