#include "Support/VirtualClock.h"

#include <QCoreApplication>

namespace mirelo {

class VirtualClock::Control final : public detail::TimerControl {
public:
    Control(VirtualClock* clock, std::uint64_t id)
        : m_clock(clock)
        , m_id(id) {}
    void cancel() override { m_clock->remove(m_id); }
    bool isActive() const override { return m_clock->contains(m_id); }

private:
    VirtualClock* m_clock;
    std::uint64_t m_id;
};

TimerHandle VirtualClock::schedule(double delaySeconds, std::function<void()> callback) {
    const auto id = add(m_now + std::max(0.0, delaySeconds), 0, std::move(callback), nullptr);
    return TimerHandle(std::make_unique<Control>(this, id));
}

TimerHandle VirtualClock::scheduleRepeating(double intervalSeconds, std::function<void()> callback) {
    const double interval = std::max(1e-9, intervalSeconds);
    const auto id = add(m_now + interval, interval, std::move(callback), nullptr);
    return TimerHandle(std::make_unique<Control>(this, id));
}

void VirtualClock::runAfter(double delaySeconds, QObject* context, std::function<void()> callback) {
    add(m_now + std::max(0.0, delaySeconds), 0, std::move(callback), context);
}

std::uint64_t VirtualClock::add(double due, double interval, std::function<void()> callback,
                                QObject* context) {
    const auto id = m_nextSequence++;
    Entry entry{due, interval, std::move(callback), QPointer<QObject>(context), context != nullptr};
    const Key key{due, id};
    m_queue.emplace(key, id);
    m_entries.emplace(id, std::make_pair(key, std::move(entry)));
    return id;
}

void VirtualClock::remove(std::uint64_t id) {
    auto it = m_entries.find(id);
    if (it == m_entries.end()) {
        return;
    }
    m_queue.erase(it->second.first);
    m_entries.erase(it);
}

bool VirtualClock::contains(std::uint64_t id) const {
    return m_entries.count(id) != 0;
}

int VirtualClock::pendingTimerCount() const {
    return static_cast<int>(m_entries.size());
}

void VirtualClock::deliverPostedEvents() {
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::sendPostedEvents();
    }
}

void VirtualClock::advance(double seconds) {
    const double target = m_now + std::max(0.0, seconds);
    deliverPostedEvents();
    while (!m_queue.empty() && m_queue.begin()->first.first <= target) {
        const auto id = m_queue.begin()->second;
        auto it = m_entries.find(id);
        m_queue.erase(m_queue.begin());
        Entry entry = std::move(it->second.second);
        m_entries.erase(it);
        m_now = std::max(m_now, entry.due);

        if (entry.interval > 0) {
            // Re-armed before running, so the callback can cancel its own timer; the id
            // stays the same so the handle keeps controlling it.
            const Key key{entry.due + entry.interval, id};
            auto callback = entry.callback;
            Entry next{key.first, entry.interval, entry.callback, {}, false};
            m_queue.emplace(key, id);
            m_entries.emplace(id, std::make_pair(key, std::move(next)));
            callback();
        } else if (!entry.hasContext || entry.context) {
            entry.callback();
        }
        deliverPostedEvents();
    }
    m_now = target;
    deliverPostedEvents();
}

} // namespace mirelo
