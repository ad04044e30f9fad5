/*
 * Registrations and tokens share one CancellationState, and only a registration holds it weakly.
 * Ids start at 1, so 0 marks an empty registration. A token without state never cancels and drops
 * callbacks. Each callback runs at most once.
 */
#include "Support/Cancellation.h"

#include <vector>

namespace mirelo {

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
    // Guards self-move; reset() first drops this registration's own callback.
    if (this != &other) {
        reset();
        m_state = std::move(other.m_state);
        m_id = other.m_id;
        other.m_id = 0;
    }
    return *this;
}

void CancellationRegistration::reset() {
    // The lock fails once the source and every token are gone, leaving nothing to erase.
    if (auto state = m_state.lock()) {
        state->callbacks.erase(m_id);
    }
    m_state.reset();
    m_id = 0;
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> callback) const {
    if (!m_state) {
        return {};
    }
    // An already cancelled token runs the callback now and returns an empty registration.
    if (m_state->cancelled) {
        callback();
        return {};
    }
    const auto id = m_state->nextId++;
    m_state->callbacks.emplace(id, std::move(callback));
    return CancellationRegistration(m_state, id);
}

void CancellationSource::requestCancellation() {
    // A repeated request does nothing, since every callback has already run.
    if (m_state->cancelled) {
        return;
    }
    m_state->cancelled = true;
    // A callback may drop other registrations, so look each one up again before running it.
    std::vector<std::uint64_t> ids;
    ids.reserve(m_state->callbacks.size());
    for (const auto& entry : m_state->callbacks) {
        ids.push_back(entry.first);
    }
    for (auto id : ids) {
        auto it = m_state->callbacks.find(id);
        if (it == m_state->callbacks.end()) {
            continue;
        }
        // Moved out and erased before the call, so a callback that resets its own registration or
        // requests again cannot run twice.
        auto callback = std::move(it->second);
        m_state->callbacks.erase(it);
        callback();
    }
}

} // namespace mirelo
