/*
 * Shares one repeating clock timer among many tick callbacks. All state lives in a State held by
 * shared_ptr. The timer callback and each Subscription hold only weak pointers, so once the ticker
 * and its State are gone they do nothing. subscribe adds a callback under a fresh id and starts
 * the timer if needed. Cancelling a subscription removes that id and stops the timer when no
 * subscriber is left.
 */
#include "Overlay/FrameTicker.h"

#include <algorithm>
#include <vector>

namespace mirelo {

struct FrameTicker::State : std::enable_shared_from_this<State> {
    struct Subscriber {
        quint64 id;
        std::function<void()> tick;
    };

    double interval = 0;
    std::vector<Subscriber> subscribers;
    // Ids start at 1 and are never reused, so a cancelled subscription can never remove a later
    // subscriber.
    quint64 nextId = 1;
    TimerHandle timer;
    const Clock* timerClock = nullptr;

    void start() {
        // A timer of a clock that has been replaced (a test's virtual clock) never fires again.
        if (timer.isActive() && timerClock == &Clock::current()) {
            return;
        }
        timerClock = &Clock::current();
        std::weak_ptr<State> weak = weak_from_this();
        timer = Clock::current().scheduleRepeating(interval, [weak] {
            if (auto state = weak.lock()) {
                state->tick();
            }
        });
    }

    bool isSubscribed(quint64 id) const {
        return std::any_of(subscribers.begin(), subscribers.end(),
                           [id](const Subscriber& s) { return s.id == id; });
    }

    void unsubscribe(quint64 id) {
        std::erase_if(subscribers, [id](const Subscriber& s) { return s.id == id; });
        if (subscribers.empty()) {
            timer.cancel();
        }
    }

    void tick() {
        // Callbacks may unsubscribe themselves or others, or subscribe: tick those present
        // now that are still subscribed when their turn comes.
        std::vector<quint64> ids;
        ids.reserve(subscribers.size());
        for (const auto& subscriber : subscribers) {
            ids.push_back(subscriber.id);
        }
        // Keeps State alive for the whole loop, even if a callback destroys the FrameTicker that
        // owns it.
        const auto self = shared_from_this();
        for (const quint64 id : ids) {
            const auto it = std::find_if(subscribers.begin(), subscribers.end(),
                                         [id](const Subscriber& s) { return s.id == id; });
            if (it != subscribers.end()) {
                // A copy: the callback may unsubscribe and so destroy the stored one.
                const auto tickOnce = it->tick;
                tickOnce();
            }
        }
    }
};

class FrameTicker::Subscription final : public detail::TimerControl {
public:
    Subscription(std::weak_ptr<FrameTicker::State> state, quint64 id)
        : m_state(std::move(state))
        , m_id(id) {}
    ~Subscription() override { cancel(); }
    void cancel() override {
        if (auto state = m_state.lock()) {
            state->unsubscribe(m_id);
        }
        // Dropping the pointer makes a second cancel, or the one in the destructor, do nothing.
        m_state.reset();
    }
    bool isActive() const override {
        const auto state = m_state.lock();
        // Active only while the shared timer runs and this id is still listed.
        return state && state->timer.isActive() && state->isSubscribed(m_id);
    }

private:
    std::weak_ptr<FrameTicker::State> m_state;
    quint64 m_id;
};

FrameTicker::FrameTicker(double intervalSeconds)
    : m_state(std::make_shared<State>()) {
    m_state->interval = intervalSeconds;
}

FrameTicker::~FrameTicker() = default;

TimerHandle FrameTicker::subscribe(std::function<void()> tick) {
    const quint64 id = m_state->nextId++;
    m_state->subscribers.push_back({id, std::move(tick)});
    m_state->start();
    return TimerHandle(std::make_unique<Subscription>(m_state, id));
}

} // namespace mirelo
