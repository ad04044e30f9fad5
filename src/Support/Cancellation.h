#pragma once

// Cooperative cancellation: a source requests, copyable tokens observe, and an RAII
// registration guarantees its callback never runs after the registration is destroyed.
// Threading: main thread only. Callbacks run synchronously inside request().

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>

namespace mirelo {

// Thrown into a coroutine whose task was cancelled while it waited. It is not a failure:
// it is never logged or reported as one.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

namespace detail {
struct CancellationState {
    bool cancelled = false;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
};
} // namespace detail

class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(std::weak_ptr<detail::CancellationState> state, std::uint64_t id)
        : m_state(std::move(state))
        , m_id(id) {}
    CancellationRegistration(CancellationRegistration&& other) noexcept { *this = std::move(other); }
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;
    ~CancellationRegistration() { reset(); }

    void reset();

private:
    std::weak_ptr<detail::CancellationState> m_state;
    std::uint64_t m_id = 0;
};

class CancellationToken {
public:
    // A token that is never cancelled.
    CancellationToken() = default;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state)
        : m_state(std::move(state)) {}

    bool isCancelled() const { return m_state && m_state->cancelled; }
    void throwIfCancelled() const {
        if (isCancelled()) {
            throw CancellationError();
        }
    }

    // Runs `callback` when cancellation is requested; at once when it already was.
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> callback) const;

private:
    std::shared_ptr<detail::CancellationState> m_state;
};

class CancellationSource {
public:
    CancellationSource()
        : m_state(std::make_shared<detail::CancellationState>()) {}

    CancellationToken token() const { return CancellationToken(m_state); }
    bool isCancelled() const { return m_state->cancelled; }
    void requestCancellation();

private:
    std::shared_ptr<detail::CancellationState> m_state;
};

} // namespace mirelo
