// Mirelo: a tray companion with no window of its own.

#include "App/LinuxApplication.h"
#include "App/SingleInstance.h"
#include "BuildSettings.h"
#include "Platform/Linux/BatchingAnalyticsClient.h"
#include "Platform/Linux/X11DisplayCheck.h"

#include <QApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void forwardSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(g_signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the run through the event loop, so termination runs as usual.
void quitOnTerminationSignals(QCoreApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        [[maybe_unused]] auto read = ::read(g_signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    std::signal(SIGINT, forwardSignal);
    std::signal(SIGTERM, forwardSignal);
}

QList<QUrl> urlsFromArguments(const QStringList& arguments) {
    QList<QUrl> urls;
    for (const auto& argument : arguments.mid(1)) {
        urls.append(QUrl::fromUserInput(argument, QDir::currentPath()));
    }
    return urls;
}

} // namespace

int main(int argc, char** argv) {
    using namespace mirelo;

    qputenv("QT_QPA_PLATFORM", "xcb");
    // Qt would end the program with an abort of its own when the display cannot be opened,
    // as happens to a start at login before X is ready.
    if (const auto problem = x11DisplayProblem()) {
        std::fprintf(stderr, "%s\n", qPrintable(*problem));
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Mirelo"));

    const auto urls = urlsFromArguments(QCoreApplication::arguments());
    SingleInstance instance(SingleInstance::socketPathFor(QStringLiteral(MIRELO_BUNDLE_IDENTIFIER),
                                                          qEnvironmentVariable("DISPLAY")));
    switch (instance.claimOrForward(urls)) {
    case SingleInstance::Outcome::claimed:
        break;
    case SingleInstance::Outcome::handedOver:
        std::printf("%s\n", urls.isEmpty() ? "Mirelo is already running."
                                           : "Mirelo is already running; the URLs were handed over to it.");
        return 0;
    case SingleInstance::Outcome::notAnswered:
        std::fprintf(stderr, "Mirelo is already running but did not answer; nothing was handed over.\n");
        return 1;
    }
    quitOnTerminationSignals(app);

    LinuxApplication application(LinuxApplicationSettings::fromBuildSettings());
    auto& delegate = application.delegate();
    auto& analytics = application.analytics();
    AnalyticsClient::setShared(&analytics);
    QObject::connect(&instance, &SingleInstance::urlsReceived, &delegate, &CompanionAppDelegate::openURLs);
    QObject::connect(&instance, &SingleInstance::launchedAgain, &delegate,
                     &CompanionAppDelegate::applicationLaunchedAgain);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&] {
        delegate.applicationWillTerminate();
        analytics.flushBeforeQuit(2000);
    });
    QTimer::singleShot(0, &delegate, [&] {
        delegate.applicationDidFinishLaunching();
        application.warmUpScreenCapture();
        if (!urls.isEmpty()) {
            delegate.openURLs(urls);
        }
    });

    const int status = QApplication::exec();
    AnalyticsClient::setShared(nullptr);
    return status;
}
