// Mirelo: a tray companion with no window of its own.

#include "App/LinuxApplication.h"
#include "App/SingleInstance.h"
#include "App/TerminationSignals.h"
#include "BuildSettings.h"
#include "Platform/Linux/X11DisplayCheck.h"
#include "Platform/Linux/X11QtPlatform.h"

#include <QApplication>
#include <QDir>
#include <cstdio>

namespace {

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

    chooseQtX11Platform();
    // Qt would end the program with an abort of its own when the display cannot be opened,
    // as happens to a start at login before X is ready.
    if (const auto problem = x11DisplayProblem()) {
        std::fprintf(stderr, "%s\n", qPrintable(*problem));
        return 1;
    }

    QApplication app(argc, argv);
    // A tray program: closing its last window must not end the event loop.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Mirelo"));

    const auto urls = urlsFromArguments(QCoreApplication::arguments());
    SingleInstance instance(SingleInstance::socketPathFor(QStringLiteral(MIRELO_BUNDLE_IDENTIFIER),
                                                          qEnvironmentVariable("DISPLAY")));
    // A second launch ends here, before any of the program's parts are built: exit status 0 when
    // the running instance took the URLs, 1 when it did not answer.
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
    // Made only once this process is the instance, so a forwarding launch keeps the default SIGINT
    // and SIGTERM actions.
    TerminationSignals terminationSignals;

    LinuxApplication application(LinuxApplicationSettings::fromBuildSettings());
    auto& delegate = application.delegate();
    // Wired before run(), so that URLs and relaunches arriving during the event loop reach the
    // delegate.
    QObject::connect(&instance, &SingleInstance::urlsReceived, &delegate, &CompanionAppDelegate::openURLs);
    QObject::connect(&instance, &SingleInstance::launchedAgain, &delegate,
                     &CompanionAppDelegate::applicationLaunchedAgain);
    return application.run(urls);
}
