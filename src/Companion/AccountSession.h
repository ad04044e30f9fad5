#pragma once

// AccountSession: what belongs to one signed-in account: the database user id its backend
// validation gave, the ID token that validation used, its memory session, the uid its
// validation was started for and its conversation history. The core makes one when an
// account signs in and destroys it when the account signs out or another takes its place;
// nothing of one account can then reach the next.
//
// Work started for an account runs through bind(): the session ends it when it is destroyed
// (Support/TaskScope.h), so what the work delivers reaches the session only while the session
// lives, and the bound task then ends with CancellationError whatever the work would have
// done; the code that delivers never asks whether the session is still there.
// Main thread; owned by the core.

#include "Companion/CompanionTypes.h"
#include "Support/Task.h"
#include "Support/TaskScope.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

namespace mirelo {

class AccountSession {
public:
    static constexpr qsizetype kMaxConversationHistory = 10;

    template <typename T> using Delivery = std::function<void(AccountSession&, const T&)>;
    using FailureDelivery = std::function<void(AccountSession&, const std::exception_ptr&)>;

    // `uid`: the identity service's id of the account.
    explicit AccountSession(QString uid);
    // Ends the work still bound to the session.
    ~AccountSession();
    AccountSession(const AccountSession&) = delete;
    AccountSession& operator=(const AccountSession&) = delete;

    const QString& uid() const { return m_uid; }
    const std::optional<QString>& currentDatabaseUserId() const { return m_currentDatabaseUserId; }
    const std::optional<QString>& cachedFirebaseIDToken() const { return m_cachedFirebaseIDToken; }
    const std::optional<QString>& currentMemorySessionId() const { return m_currentMemorySessionId; }
    const std::optional<QString>& lastFirebaseUserIDSyncedToBackend() const {
        return m_lastFirebaseUserIDSyncedToBackend;
    }
    const QList<ConversationExchange>& conversationHistory() const { return m_conversationHistory; }

    // A successful validation: the id and the token it used, together.
    void storeValidatedLogin(const QString& databaseUserId, const QString& idToken);
    void setCurrentMemorySessionId(const QString& sessionId) { m_currentMemorySessionId = sessionId; }
    // Forgets the memory session when it is still `sessionId` (the proxy no longer knows it).
    void forgetMemorySession(const QString& sessionId);
    // None: the validation may be started again.
    void setLastFirebaseUserIDSyncedToBackend(const std::optional<QString>& uid) {
        m_lastFirebaseUserIDSyncedToBackend = uid;
    }
    // Keeps the last kMaxConversationHistory exchanges.
    void appendConversationExchange(ConversationExchange exchange);
    // A new stretch of use: no memory session and no local history.
    void startNewMemorySession();

    // Runs `work` for this account: ended with the session; its value goes to `onValue`
    // and its failure (other than a cancellation) to `onFailure` while the session lives.
    // The returned task ends as the work did, or with CancellationError once the session is gone.
    template <typename T>
    requires(!std::is_void_v<T>) Task<T> bind(Task<T> work, std::type_identity_t<Delivery<T>> onValue = {},
                                              FailureDelivery onFailure = {}) {
        return m_work.bind(deliver(std::move(work), std::move(onValue), std::move(onFailure)));
    }
    Task<void> bind(Task<void> work, std::function<void(AccountSession&)> onDone = {},
                    FailureDelivery onFailure = {});

private:
    template <typename T> Task<T> deliver(Task<T> work, Delivery<T> onValue, FailureDelivery onFailure);
    Task<void> deliverDone(Task<void> work, std::function<void(AccountSession&)> onDone,
                           FailureDelivery onFailure);

    QString m_uid;
    std::optional<QString> m_currentDatabaseUserId;
    std::optional<QString> m_cachedFirebaseIDToken;
    std::optional<QString> m_currentMemorySessionId;
    std::optional<QString> m_lastFirebaseUserIDSyncedToBackend;
    QList<ConversationExchange> m_conversationHistory;
    // The work bound to the session; last, so that it goes first.
    TaskScope m_work;
};

template <typename T>
Task<T> AccountSession::deliver(Task<T> work, Delivery<T> onValue, FailureDelivery onFailure) {
    std::optional<T> value;
    std::exception_ptr failure;
    try {
        value.emplace(co_await work);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (onFailure && !isCancellation(failure)) {
            onFailure(*this, failure);
        }
        std::rethrow_exception(failure);
    }
    if (onValue) {
        onValue(*this, *value);
    }
    co_return std::move(*value);
}

} // namespace mirelo
