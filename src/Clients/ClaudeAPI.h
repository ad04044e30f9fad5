#pragma once

// The streaming chat client: sends a question with screenshots and history to the backend
// proxy's chat path. Threading: main thread.

#include <QString>
#include <QUrl>

namespace mirelo {

class ClaudeAPI {
public:
    ClaudeAPI(const QString& apiURLString, QString model);

    const QUrl& apiURL() const { return m_apiURL; }
    const QString& model() const { return m_model; }
    void setModel(const QString& model) { m_model = model; }

private:
    QUrl m_apiURL;
    QString m_model;
};

} // namespace mirelo
