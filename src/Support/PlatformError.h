#pragma once

// A failure as the rest of the program sees it: a string domain, an integer code (negative
// for local conditions, the HTTP status for a refusal by a server), a localized
// description and an optional failure reason. Thrown inside tasks and caught by the task
// that awaits the failing operation.

#include <QString>
#include <exception>
#include <optional>
#include <string>

namespace mirelo {

class PlatformError : public std::exception {
public:
    // Two constructors rather than a defaulted optional: moving a defaulted empty optional
    // makes GCC's sanitized builds warn of an uninitialized string.
    PlatformError(QString domain, int code, QString localizedDescription)
        : m_domain(std::move(domain))
        , m_code(code)
        , m_localizedDescription(std::move(localizedDescription))
        , m_what(m_localizedDescription.toStdString()) {}
    PlatformError(QString domain, int code, QString localizedDescription,
                  std::optional<QString> failureReason)
        : m_domain(std::move(domain))
        , m_code(code)
        , m_localizedDescription(std::move(localizedDescription))
        , m_failureReason(std::move(failureReason))
        , m_what(m_localizedDescription.toStdString()) {}

    const QString& domain() const { return m_domain; }
    int code() const { return m_code; }
    const QString& localizedDescription() const { return m_localizedDescription; }
    const std::optional<QString>& failureReason() const { return m_failureReason; }

    const char* what() const noexcept override { return m_what.c_str(); }

private:
    QString m_domain;
    int m_code;
    QString m_localizedDescription;
    std::optional<QString> m_failureReason;
    std::string m_what;
};

// The description of whatever an exception_ptr holds, as log lines and usage events
// want it: a PlatformError's localized description, otherwise what() of the exception.
QString describeError(const std::exception_ptr& error);
// The PlatformError an exception_ptr holds, if it holds one.
std::optional<PlatformError> platformErrorOf(const std::exception_ptr& error);

} // namespace mirelo
