#pragma once

// The error a transcription provider throws or reports: one message, which is also its
// localized description. Each provider derives its own type from it.

#include <QString>
#include <exception>
#include <string>

namespace mirelo {

class TranscriptionProviderError : public std::exception {
public:
    explicit TranscriptionProviderError(QString message)
        : m_message(std::move(message))
        , m_what(m_message.toStdString()) {}

    const QString& message() const { return m_message; }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    QString m_message;
    std::string m_what;
};

} // namespace mirelo
