// The program as main() runs it (the termination signals, LinuxApplication::run), with its
// outside services pointed at a desktop test's loopback fakes, so that the test can end it
// in any state and see the process go. Its own lines on stdout start with "driver: " (the
// program's log shares stdout):
//   driver: ready                the state asked for is reached
//   driver: voice <state>        the companion's voice state changed
//   driver: quit-link <x> <y>    the panel is open; the centre of its Quit link (root coordinates)
//   driver: terminated <n>       the termination has run; <n> overlay windows are still shown
//   driver: text <n>: <text>     the text-mode reply beside the companion changed to <n> UTF-16
//                                units; the text itself when short, else its start and end
//   driver: pong                 answers "ping": every line of what came before is out
// On stdin it takes "open-panel" (opens the panel as the tray icon's click does), "ask
// <question>" (a typed question, as the question field's Return sends it) and "ping", one a line.
// Options: --folder DIR (its settings, autostart entry), --resources DIR (the bundle's
// resources), --bundle-identifier ID (also names its keyring entries), --backend URL,
// --identity-host HOST:PORT, --speech-host ADDRESS, --analytics-host URL, --onboarded, --welcome (starts the
// onboarding once the signed-in user's panel is open), --text-mode (questions are typed). It is ready when the overlay shows
// (--onboarded, --welcome) or else when the panel shows.

#include "App/LinuxApplication.h"
#include "App/TerminationSignals.h"
#include "Overlay/OverlayWindow.h"
#include "Platform/Linux/X11QtPlatform.h"
#include "Support/UserDefaults.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <unistd.h>

using namespace mirelo;

namespace {

void say(const QString& line) {
    std::printf("driver: %s\n", qPrintable(line));
    std::fflush(stdout);
}

QString voiceStateName(CompanionVoiceState state) {
    switch (state) {
    case CompanionVoiceState::idle:
        return QStringLiteral("idle");
    case CompanionVoiceState::listening:
        return QStringLiteral("listening");
    case CompanionVoiceState::processing:
        return QStringLiteral("processing");
    case CompanionVoiceState::responding:
        return QStringLiteral("responding");
    }
    return QString();
}

int shownOverlayWindows() {
    int shown = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<OverlayWindow*>(widget) != nullptr && widget->isVisible()) {
            ++shown;
        }
    }
    return shown;
}

// Watches the running program on a short poll (it has no hooks for tests) and reports. The
// poll stops once the state asked for is reached and nothing else is asked, so that the
// program at rest can be measured without it.
class Driver : public QObject {
public:
    Driver(LinuxApplication& application, bool waitForOverlay, bool startsWelcome)
        : m_application(application)
        , m_waitForOverlay(waitForOverlay)
        , m_startsWelcome(startsWelcome)
        , m_input(STDIN_FILENO, QSocketNotifier::Read) {
        connect(&m_poll, &QTimer::timeout, this, &Driver::poll);
        m_poll.start(50);
        connect(&m_input, &QSocketNotifier::activated, this, &Driver::readCommand);
    }

private:
    CompanionManager& manager() { return m_application.companionManager(); }
    MenuBarPanelManager* panels() { return m_application.delegate().menuBarPanelManager(); }

    void poll() {
        if (!m_launched) {
            // The first tick comes after the launch, so these run after the program's own.
            m_launched = true;
            connect(qApp, &QCoreApplication::aboutToQuit, this,
                    [] { say(QStringLiteral("terminated %1").arg(shownOverlayWindows())); });
            connect(&manager(), &CompanionManager::voiceStateChanged, this,
                    [this] { say(QStringLiteral("voice ") + voiceStateName(manager().voiceState())); });
            connect(&manager(), &CompanionManager::textModeDisplayTextChanged, this, [this] {
                const QString text = manager().textModeDisplayText();
                const QString shown =
                    text.size() <= 80 ? text : text.left(40) + QStringLiteral(" [...] ") + text.right(20);
                say(QStringLiteral("text %1: %2").arg(text.size()).arg(QString(shown).replace(u'\n', u' ')));
            });
        }
        if (panels() == nullptr) {
            return;
        }
        if (m_startsWelcome && !m_welcomeStarted && manager().isFirebaseSignedIn() &&
            panels()->isPanelVisible()) {
            m_welcomeStarted = true;
            manager().startOnboarding();
        }
        const bool reached = m_waitForOverlay ? manager().isOverlayVisible() && shownOverlayWindows() > 0
                                              : panels()->isPanelVisible();
        if (reached && !m_ready) {
            m_ready = true;
            say(QStringLiteral("ready"));
        }
        if (m_panelAsked) {
            reportQuitLinkOnceSettled();
        }
        if (m_ready && !m_panelAsked) {
            m_poll.stop();
        }
    }

    void readCommand() {
        char buffer[256];
        const auto count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            m_input.setEnabled(false);
            return;
        }
        m_commands.append(buffer, int(count));
        for (auto end = m_commands.indexOf('\n'); end >= 0; end = m_commands.indexOf('\n')) {
            const QByteArray command = m_commands.left(end).trimmed();
            m_commands.remove(0, end + 1);
            if (command == "open-panel") {
                panels()->showPanel();
                m_panelAsked = true;
                m_lastQuitLink.reset();
                m_poll.start();
            } else if (command.startsWith("ask ")) {
                manager().handleTypedQuestion(QString::fromUtf8(command.mid(4)));
            } else if (command == "ping") {
                say(QStringLiteral("pong"));
            }
        }
    }

    // The window manager may still move the panel after it is shown: the link is reported once
    // the exposed panel has stayed put for a few polls.
    void reportQuitLinkOnceSettled() {
        QWidget* link = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && widget->windowHandle() != nullptr &&
                widget->windowHandle()->isExposed()) {
                if (auto* found = widget->findChild<QWidget*>(QStringLiteral("quitLink"));
                    found != nullptr && found->isVisible()) {
                    link = found;
                }
            }
        }
        if (link == nullptr) {
            m_steadyPolls = 0;
            return;
        }
        const QPoint centre = link->mapToGlobal(link->rect().center());
        m_steadyPolls = m_lastQuitLink == centre ? m_steadyPolls + 1 : 0;
        m_lastQuitLink = centre;
        if (m_steadyPolls == 3) {
            m_panelAsked = false;
            say(QStringLiteral("quit-link %1 %2").arg(centre.x()).arg(centre.y()));
        }
    }

    LinuxApplication& m_application;
    bool m_waitForOverlay;
    bool m_startsWelcome;
    QSocketNotifier m_input;
    QByteArray m_commands;
    QTimer m_poll;
    bool m_launched = false;
    bool m_welcomeStarted = false;
    bool m_ready = false;
    bool m_panelAsked = false;
    std::optional<QPoint> m_lastQuitLink;
    int m_steadyPolls = 0;
};

} // namespace

int main(int argc, char** argv) {
    chooseQtX11Platform();
    // Line by line, so that a test's failure message shows the program's last lines.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    const QCommandLineOption folder(QStringLiteral("folder"), {}, QStringLiteral("dir"));
    const QCommandLineOption resources(QStringLiteral("resources"), {}, QStringLiteral("dir"));
    const QCommandLineOption bundleIdentifier(QStringLiteral("bundle-identifier"), {}, QStringLiteral("id"));
    const QCommandLineOption backend(QStringLiteral("backend"), {}, QStringLiteral("url"));
    const QCommandLineOption identityHost(QStringLiteral("identity-host"), {}, QStringLiteral("host"));
    const QCommandLineOption speechHost(QStringLiteral("speech-host"), {}, QStringLiteral("address"));
    const QCommandLineOption analyticsHost(QStringLiteral("analytics-host"), {}, QStringLiteral("url"));
    const QCommandLineOption onboarded(QStringLiteral("onboarded"));
    const QCommandLineOption welcome(QStringLiteral("welcome"));
    const QCommandLineOption textMode(QStringLiteral("text-mode"));
    parser.addOptions({folder, resources, bundleIdentifier, backend, identityHost, speechHost, analyticsHost,
                       onboarded, welcome, textMode});
    parser.process(app);

    const QDir dir(parser.value(folder));
    // Kept from what the test left there (a remembered user).
    UserDefaults defaults(dir.filePath(QStringLiteral("defaults.conf")));
    UserDefaults::setStandard(&defaults);
    UserDefaults::standard().set(DefaultsKey::hasScreenContentPermission, true);
    if (parser.isSet(onboarded)) {
        UserDefaults::standard().set(DefaultsKey::hasCompletedOnboarding, true);
    }
    if (parser.isSet(textMode)) {
        UserDefaults::standard().set(DefaultsKey::promptInputMode, QStringLiteral("text"));
    }

    TerminationSignals terminationSignals;
    LinuxApplicationSettings settings;
    settings.backendBaseURL = parser.value(backend);
    settings.streamingSpeechHost = parser.value(speechHost);
    settings.identity = *RestIdentityClient::emulatorEndpoints(parser.value(identityHost));
    settings.analytics = {QStringLiteral("driver-key"), parser.value(analyticsHost)};
    settings.analyticsDistinctId = QStringLiteral("driver");
    settings.resourcesPath = parser.value(resources);
    settings.bundleIdentifier = parser.value(bundleIdentifier);
    settings.autostartFolder = dir.filePath(QStringLiteral("autostart"));
    settings.executablePath = QCoreApplication::applicationFilePath();
    settings.openBrowser = [](const QUrl&) {
        return false;
    };
    LinuxApplication application(settings);
    Driver driver(application, parser.isSet(onboarded) || parser.isSet(welcome), parser.isSet(welcome));
    return application.run({});
}
