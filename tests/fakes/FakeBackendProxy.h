#pragma once

// A fake of the backend proxy's own paths for the core's tests: it records every call and
// answers from a script, at once, or, for the operations named in `held`, only when the test
// releases the call (release()), so that a test decides when each answer arrives. A call
// whose task is cancelled while held is marked so and can no longer be answered.
// Operations are named by their paths: "/auth/validate", "/assistant-profiles", "/sessions",
// "/context" and "/process". Main thread; outlives the manager that uses it.

#include "Clients/BackendProxy.h"

#include <QMap>
#include <QSet>
#include <QStringList>
#include <map>

namespace mirelo::testing {

class FakeBackendProxy final : public BackendProxy {
public:
    struct Call {
        QString operation;
        // validate: the token; profiles: the token or nothing; sessions: the user id and the
        // goal; context: the session id and the input; process: the session id, the
        // instruction and the speech.
        QStringList arguments;
        bool answered = false;
        bool cancelled = false;
    };

    Task<QString> validateFirebaseIDToken(QString idToken) override {
        auto answer = answerOf(record(QStringLiteral("/auth/validate"), {idToken}));
        co_await answer;
        co_return userIdsByToken.value(idToken, QStringLiteral("db-user"));
    }
    Task<std::optional<QList<AssistantProfile>>>
    fetchAssistantProfiles(std::optional<QString> idToken) override {
        auto answer = answerOf(
            record(QStringLiteral("/assistant-profiles"), idToken ? QStringList{*idToken} : QStringList{}));
        co_await answer;
        if (profilesNotOffered) {
            co_return std::nullopt;
        }
        co_return profiles;
    }
    Task<QString> createMemorySession(QString databaseUserId, QString goal) override {
        auto answer = answerOf(record(QStringLiteral("/sessions"), {databaseUserId, goal}));
        co_await answer;
        co_return QStringLiteral("session-%1").arg(++m_sessionsCreated);
    }
    Task<MemoryContextData> fetchMemoryContext(QString sessionId, QString userInput) override {
        auto answer = answerOf(record(QStringLiteral("/context"), {sessionId, userInput}));
        co_await answer;
        co_return context;
    }
    Task<void> storeMemoryStep(QString sessionId, QString userInstruction, QString speech,
                               std::optional<MemoryStepPoint>) override {
        auto answer = answerOf(record(QStringLiteral("/process"), {sessionId, userInstruction, speech}));
        co_await answer;
    }

    QList<Call> calls(const QString& operation) const {
        QList<Call> result;
        for (const auto& call : m_calls) {
            if (call.operation == operation) {
                result.append(call);
            }
        }
        return result;
    }
    // The arguments of every call of `operation`, in order.
    QList<QStringList> arguments(const QString& operation) const {
        QList<QStringList> result;
        for (const auto& call : calls(operation)) {
            result.append(call.arguments);
        }
        return result;
    }
    // Answers the oldest held call of `operation` that still waits (the oldest whose first
    // argument is `firstArgument`, when given), as scripted or with `failure`; false when none
    // waits.
    bool release(const QString& operation, std::optional<QString> firstArgument = std::nullopt,
                 std::exception_ptr failure = nullptr) {
        for (auto& [index, resolver] : m_waiting) {
            const auto& call = m_calls[index];
            if (call.operation == operation &&
                (!firstArgument || call.arguments.value(0) == *firstArgument)) {
                const auto waiting = resolver;
                m_waiting.erase(index);
                waiting.resolve(failure);
                return true;
            }
        }
        return false;
    }

    // Operations whose calls wait for release().
    QSet<QString> held;
    // The database user id for a token; "db-user" for any other.
    QMap<QString, QString> userIdsByToken;
    QList<AssistantProfile> profiles{{QStringLiteral("tutor"), QStringLiteral("Tutor"), std::nullopt,
                                      std::nullopt, QStringLiteral("you are a patient tutor.")}};
    // The profiles answer is none (as for a status other than 200).
    bool profilesNotOffered = false;
    MemoryContextData context;
    // Standing failures of operations not held.
    std::map<QString, std::exception_ptr> failures;

private:
    qsizetype record(const QString& operation, QStringList arguments) {
        m_calls.append({operation, std::move(arguments)});
        return m_calls.size() - 1;
    }

    Task<void> answerOf(qsizetype index) {
        const QString operation = m_calls[index].operation;
        std::exception_ptr failure;
        if (held.contains(operation)) {
            auto start = [this, index](Resolver<std::exception_ptr> resolver) {
                m_waiting.emplace(index, resolver);
            };
            auto cancel = [this, index] {
                m_calls[index].cancelled = true;
                m_waiting.erase(index);
            };
            auto waiting = awaitCallback<std::exception_ptr>(std::move(start), std::move(cancel));
            failure = co_await waiting;
        } else if (const auto standing = failures.find(operation); standing != failures.end()) {
            failure = standing->second;
        }
        m_calls[index].answered = true;
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    QList<Call> m_calls;
    std::map<qsizetype, Resolver<std::exception_ptr>> m_waiting;
    int m_sessionsCreated = 0;
};

} // namespace mirelo::testing
