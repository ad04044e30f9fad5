// The session lock as lockers say it: i3lock on the test desktop (it tells nobody), and the
// screen saver service and logind on a private bus of the test's own.

#include "InputPeer.h"
#include "Platform/Linux/X11SessionLockMonitor.h"
#include "Support/VirtualClock.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <functional>

using namespace mirelo;
using mirelo::test::InputPeer;

namespace {

const QString kLoginSessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");

// Answers every call made to its path with what `answer` gives for the member.
class FakeDBusObject final : public QDBusVirtualObject {
public:
    explicit FakeDBusObject(std::function<QVariantList(const QDBusMessage&)> answer)
        : m_answer(std::move(answer)) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        connection.send(message.createReply(m_answer(message)));
        return true;
    }

private:
    std::function<QVariantList(const QDBusMessage&)> m_answer;
};

// A message bus of the test's own, stopped with the object.
class PrivateBus {
public:
    PrivateBus() {
        m_daemon.start(
            QStringLiteral("dbus-daemon"),
            {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    }
    ~PrivateBus() {
        for (const QString& name : std::as_const(m_names)) {
            QDBusConnection::disconnectFromBus(name);
        }
        m_daemon.terminate();
        m_daemon.waitForFinished();
    }
    // A new connection to the bus. (Qt keeps connections by name for the whole process, so
    // each gets a name of its own.)
    QDBusConnection connect(const QString& name) {
        while (m_address.isEmpty() && m_daemon.waitForReadyRead(10000)) {
            m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        }
        m_names.append(name + QStringLiteral(" on ") + m_address);
        return QDBusConnection::connectToBus(m_address, m_names.last());
    }

private:
    QProcess m_daemon;
    QString m_address;
    QStringList m_names;
};

} // namespace

class X11SessionLockMonitorTests : public QObject {
    Q_OBJECT

private slots:
    // A menu takes the keyboard grab but covers no monitor: no lock. i3lock covers the screen
    // and holds the grab: locked, until it is gone.
    void aLockerThatTellsNobodyLocksTheSessionAndAMenuDoesNot() {
        if (qEnvironmentVariableIsEmpty("MIRELO_TEST_DESKTOP")) {
            QSKIP("needs the test desktop (MIRELO_TEST_DESKTOP)");
        }
        // The monitor's own look every second does not run: each answer comes from asking.
        ScopedVirtualClock time;
        X11SessionLockMonitor monitor({}, QDBusConnection(QStringLiteral("absent")),
                                      QDBusConnection(QStringLiteral("absent")));
        QSignalSpy changes(&monitor, &SessionLockMonitor::sessionLockedChanged);
        QVERIFY(!monitor.isSessionLocked());

        InputPeer menu;
        QVERIFY(menu.start(QStringLiteral(MIRELO_INPUT_PEER)));
        QVERIFY(menu.send(QStringLiteral("grab")));
        QVERIFY(!monitor.isSessionLocked());
        QVERIFY(menu.send(QStringLiteral("ungrab")));
        menu.stop();

        QProcess locker;
        locker.start(QStringLiteral("i3lock"),
                     {QStringLiteral("--nofork"), QStringLiteral("--color=203040")});
        QVERIFY(locker.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(monitor.isSessionLocked(), 10000);
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes.first().first().toBool(), true);

        locker.terminate();
        QVERIFY(locker.waitForFinished(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!monitor.isSessionLocked(), 10000);
        QCOMPARE(changes.size(), 2);
        QCOMPARE(changes.last().first().toBool(), false);
    }

    // Active at the start, then reported inactive and active again.
    void theScreenSaverServiceSaysWhenItIsActive() {
        PrivateBus bus;
        auto service = bus.connect(QStringLiteral("screen saver"));
        QVERIFY(service.isConnected());
        bool active = true;
        FakeDBusObject screenSaver([&](const QDBusMessage& call) {
            return call.member() == QLatin1String("GetActive") ? QVariantList{active} : QVariantList{};
        });
        QVERIFY(service.registerVirtualObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &screenSaver));
        QVERIFY(service.registerService(QStringLiteral("org.freedesktop.ScreenSaver")));
        const auto announce = [&](bool now) {
            active = now;
            auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/ScreenSaver"),
                                                     QStringLiteral("org.freedesktop.ScreenSaver"),
                                                     QStringLiteral("ActiveChanged"));
            signal << now;
            QVERIFY(service.send(signal));
        };

        X11SessionLockMonitor monitor(QByteArray(":4999"), bus.connect(QStringLiteral("monitor")),
                                      QDBusConnection(QStringLiteral("absent")));
        QSignalSpy changes(&monitor, &SessionLockMonitor::sessionLockedChanged);
        QTRY_COMPARE(changes.size(), 1);
        QVERIFY(monitor.isSessionLocked());
        announce(false);
        QTRY_COMPARE(changes.size(), 2);
        QVERIFY(!monitor.isSessionLocked());
        announce(true);
        QTRY_COMPARE(changes.size(), 3);
        QVERIFY(monitor.isSessionLocked());
    }

    // logind's LockedHint of this process's login session, read at the start and then followed.
    void logindsLockedHintOfThisSession() {
        PrivateBus bus;
        auto login = bus.connect(QStringLiteral("logind"));
        QVERIFY(login.isConnected());
        QList<quint32> askedPids;
        bool lockedHint = false;
        int reads = 0;
        // The manager and, below it, the session.
        FakeDBusObject logind([&](const QDBusMessage& call) -> QVariantList {
            if (call.path() == kLoginSessionPath) {
                ++reads;
                const bool asksLockedHint =
                    call.member() == QLatin1String("Get") &&
                    call.arguments().value(1).toString() == QLatin1String("LockedHint");
                return asksLockedHint ? QVariantList{QVariant::fromValue(QDBusVariant(lockedHint))}
                                      : QVariantList{};
            }
            askedPids.append(call.arguments().value(0).toUInt());
            return {QVariant::fromValue(QDBusObjectPath(kLoginSessionPath))};
        });
        QVERIFY(login.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                            QDBusConnection::SubPath));
        QVERIFY(login.registerService(QStringLiteral("org.freedesktop.login1")));
        const auto announce = [&](const QString& interfaceName, bool locked) {
            lockedHint = locked;
            auto signal = QDBusMessage::createSignal(kLoginSessionPath,
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
            signal << interfaceName << QVariantMap{{QStringLiteral("LockedHint"), locked}} << QStringList{};
            QVERIFY(login.send(signal));
        };

        X11SessionLockMonitor monitor(QByteArray(":4999"), QDBusConnection(QStringLiteral("absent")),
                                      bus.connect(QStringLiteral("monitor")));
        QSignalSpy changes(&monitor, &SessionLockMonitor::sessionLockedChanged);
        QTRY_COMPARE(reads, 1);
        QCOMPARE(askedPids, QList<quint32>{quint32(QCoreApplication::applicationPid())});
        QVERIFY(!monitor.isSessionLocked());
        // Another interface's property of that name is not the session's: had it counted,
        // the two after it would make three changes.
        announce(QStringLiteral("org.example.Other"), true);
        announce(QStringLiteral("org.freedesktop.login1.Session"), false);
        announce(QStringLiteral("org.freedesktop.login1.Session"), true);
        QTRY_VERIFY(monitor.isSessionLocked());
        QCOMPARE(changes.size(), 1);
        announce(QStringLiteral("org.freedesktop.login1.Session"), false);
        QTRY_COMPARE(changes.size(), 2);
        QVERIFY(!monitor.isSessionLocked());
    }
};

QTEST_GUILESS_MAIN(X11SessionLockMonitorTests)
#include "X11SessionLockMonitorTests.moc"
