#include "App/TerminationSignals.h"

#include "Support/Log.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace mirelo {

namespace {

// The handler may only write; the event loop reads the other end.
int g_signalPipe[2] = {-1, -1};

void forwardSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(g_signalPipe[1], &byte, 1);
}

} // namespace

TerminationSignals::TerminationSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) {
        logLine(
            QStringLiteral("⚠️ Mirelo: SIGINT and SIGTERM end the program without its termination: no "
                           "socket pair"));
        return;
    }
    m_notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::signalReceived);
    std::signal(SIGINT, forwardSignal);
    std::signal(SIGTERM, forwardSignal);
}

TerminationSignals::~TerminationSignals() {
    if (m_notifier == nullptr) {
        return;
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    delete m_notifier;
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
}

void TerminationSignals::signalReceived() {
    char byte = 0;
    [[maybe_unused]] auto read = ::read(g_signalPipe[0], &byte, 1);
    // Not quit(): that first closes every window, and one window refusing (as the companion's,
    // a window inside an overlay window, always does) cancels the whole quit.
    QCoreApplication::exit(0);
}

} // namespace mirelo
