#pragma once

// An X server of a test's own: Xvfb on a display number it picks itself (or on `display`,
// such as one a stopped server had), with no window manager, no compositor and the extensions
// named in `disabledExtensions` switched off. Its screen is 640x480 unless `screenSize` says
// otherwise; a server with a size of its own is not reset when its last client leaves, so
// that monitors a test sets on it stay. It is stopped when the object goes.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace mirelo::test {

class BareXServer {
public:
    explicit BareXServer(const QStringList& disabledExtensions = {}, const QString& display = {},
                         const QString& screenSize = {}) {
        // Xvfb writes the display number to standard output once it accepts clients.
        QStringList arguments;
        if (!display.isEmpty()) {
            arguments << display;
        }
        arguments << QStringList{QStringLiteral("-displayfd"), QStringLiteral("1"),
                                 QStringLiteral("-screen"),    QStringLiteral("0"),
                                 (screenSize.isEmpty() ? QStringLiteral("640x480") : screenSize) +
                                     QStringLiteral("x24"),
                                 QStringLiteral("-nolisten"),  QStringLiteral("tcp")};
        if (!screenSize.isEmpty()) {
            arguments << QStringLiteral("-noreset");
        }
        for (const QString& extension : disabledExtensions) {
            arguments << QStringLiteral("-extension") << extension;
        }
        m_server.setStandardErrorFile(QProcess::nullDevice());
        m_server.start(QStringLiteral("Xvfb"), arguments);
    }
    ~BareXServer() {
        m_server.terminate();
        if (!m_server.waitForFinished(5000)) {
            m_server.kill();
            m_server.waitForFinished();
        }
    }
    BareXServer(const BareXServer&) = delete;
    BareXServer& operator=(const BareXServer&) = delete;

    // Whether the server came up, within `timeoutMs`.
    bool waitUntilReady(int timeoutMs = 10000) {
        while (m_display.isEmpty() && !m_server.canReadLine()) {
            if (!m_server.waitForReadyRead(timeoutMs)) {
                return false;
            }
        }
        if (m_display.isEmpty()) {
            m_display = QStringLiteral(":") + QString::fromLatin1(m_server.readLine()).trimmed();
        }
        return m_display.size() > 1;
    }

    // Valid once waitUntilReady() said yes.
    QString display() const { return m_display; }

private:
    QString m_display;
    QProcess m_server;
};

} // namespace mirelo::test
