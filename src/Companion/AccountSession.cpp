#include "Companion/AccountSession.h"

namespace mirelo {

AccountSession::AccountSession(QString uid)
    : m_uid(std::move(uid)) {}

AccountSession::~AccountSession() {
    // The cancelled waits resume on a later turn of the loop and find the session gone.
    auto bound = std::move(m_boundWork);
    for (const auto& work : bound) {
        work.cancel();
    }
}

void AccountSession::storeValidatedLogin(const QString& databaseUserId, const QString& idToken) {
    m_currentDatabaseUserId = databaseUserId;
    m_cachedFirebaseIDToken = idToken;
}

void AccountSession::forgetMemorySession(const QString& sessionId) {
    if (m_currentMemorySessionId == sessionId) {
        m_currentMemorySessionId.reset();
    }
}

void AccountSession::appendConversationExchange(ConversationExchange exchange) {
    m_conversationHistory.append(std::move(exchange));
    while (m_conversationHistory.size() > kMaxConversationHistory) {
        m_conversationHistory.removeFirst();
    }
}

void AccountSession::startNewMemorySession() {
    m_conversationHistory.clear();
    m_currentMemorySessionId.reset();
}

Task<void> AccountSession::bind(Task<void> work, std::function<void(AccountSession&)> onDone,
                                FailureDelivery onFailure) {
    keepCancellable(work);
    const auto alive = m_lifetime.watch();
    std::exception_ptr failure;
    try {
        co_await work;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) {
        throw CancellationError();
    }
    if (failure) {
        if (onFailure && !isCancellation(failure)) {
            onFailure(*this, failure);
        }
        std::rethrow_exception(failure);
    }
    if (onDone) {
        onDone(*this);
    }
}

} // namespace mirelo
