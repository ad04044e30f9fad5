/*
 * Keeps one account's state and runs the work bound to it. bind wraps the work in deliverDone and
 * hands the result to the session's TaskScope, so the completion callback runs only while the
 * session lives. The conversation history is trimmed from its oldest end.
 */
#include "Companion/AccountSession.h"

namespace mirelo {

AccountSession::AccountSession(QString uid)
    : m_uid(std::move(uid)) {}

AccountSession::~AccountSession() = default;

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
    // The oldest exchanges are dropped first: with 10 kept, an 11th append removes the first one
    // and leaves the 10 latest.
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
    return m_work.bind(deliverDone(std::move(work), std::move(onDone), std::move(onFailure)));
}

Task<void> AccountSession::deliverDone(Task<void> work, std::function<void(AccountSession&)> onDone,
                                       FailureDelivery onFailure) {
    std::exception_ptr failure;
    try {
        co_await work;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A cancellation skips onFailure but is still rethrown, so the bound task ends cancelled
        // and nothing reaches a session that is going away.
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
