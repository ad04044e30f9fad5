#pragma once

// Drives the x11-input-peer program from a desktop test: another X client whose window holds
// the keyboard focus, which reports the keys it receives and injects input through XTest
// (its commands are listed at the top of x11-input-peer.cpp). Main thread.

#include <QList>
#include <QProcess>
#include <QRect>
#include <QString>

namespace mirelo::test {

class InputPeer {
public:
    InputPeer() = default;
    InputPeer(const InputPeer&) = delete;
    InputPeer& operator=(const InputPeer&) = delete;
    ~InputPeer() { stop(); }

    // Starts the program and waits until its window is up.
    bool start(const QString& program) {
        m_process.start(program, {});
        return m_process.waitForStarted() && readUntil(QStringLiteral("ready"));
    }
    void stop() {
        if (m_process.state() == QProcess::NotRunning) {
            return;
        }
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // Runs one command; true once the X server has processed it and the keys the window
    // received until then are in `presses`.
    bool send(const QString& command) {
        m_process.write(command.toUtf8() + '\n');
        return readUntil(QStringLiteral("ok"));
    }

    // Key codes the window received, in order.
    QList<quint8> presses;
    // The window, in root coordinates.
    QRect window;

private:
    bool readUntil(const QString& until) {
        for (;;) {
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                if (line.startsWith(QStringLiteral("press "))) {
                    presses.append(static_cast<quint8>(line.mid(6).toUInt()));
                } else if (line.startsWith(until)) {
                    const auto parts = line.split(u' ');
                    if (parts.size() == 5) {
                        window =
                            QRect(parts[1].toInt(), parts[2].toInt(), parts[3].toInt(), parts[4].toInt());
                    }
                    return true;
                }
            }
            if (!m_process.waitForReadyRead(5000)) {
                return false;
            }
        }
    }

    QProcess m_process;
};

} // namespace mirelo::test
