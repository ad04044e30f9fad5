#pragma once

// Watches one folder with inotify and tells which of its files were written, created,
// renamed into place or removed since the last look. The kernel queues an event during the
// system call that causes it, so a look right after the code under test returns sees every
// write it made: no waiting involved.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <cerrno>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace mirelo::testing {

class FileWriteWatch {
public:
    explicit FileWriteWatch(const QString& folder)
        : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (m_fd >= 0) {
            m_watch = inotify_add_watch(m_fd, QFile::encodeName(folder).constData(),
                                        IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE);
        }
    }
    ~FileWriteWatch() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileWriteWatch(const FileWriteWatch&) = delete;
    FileWriteWatch& operator=(const FileWriteWatch&) = delete;

    bool isWatching() const { return m_watch >= 0; }

    // The names touched since the last call, once per event, in order.
    QStringList takeTouchedNames() {
        QStringList names;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
            if (length <= 0) {
                break;
            }
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                names.append(event->len > 0 ? QFile::decodeName(event->name) : QString());
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

private:
    int m_fd = -1;
    int m_watch = -1;
};

} // namespace mirelo::testing
