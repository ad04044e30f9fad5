/*
 * Tests the companion manager's permission refresh and poll, and the analytics helpers that build
 * usage events. Each test builds a CompanionFixture whose fake permissions, virtual clock,
 * recording analytics and settings store are read back after driving the manager. A refresh
 * compares what it reads with what the manager saw last: each new grant is reported once, as a log
 * line and events, and an unchanged read reports nothing. The poll repeats that refresh every 1.5
 * s of virtual time and writes the settings file only when a stored value differs. The event
 * helpers are called directly with a RecordingAnalyticsClient.
 */
#include "Companion/UsageEvents.h"
#include "CompanionFixture.h"
#include "Support/Bundle.h"
#include "Support/Log.h"
#include "TestSupport/LogCapture.h"
#include "tools/FileWriteWatch.h"

#include <QFileInfo>
#include <QTest>

using namespace mirelo;
using namespace mirelo::testing;

class PermissionsAndEventsTests : public QObject {
    Q_OBJECT

private slots:
    // The manager starts out knowing no grants, so the first refresh after a full setup counts
    // every grant already there as new: three permission_granted events followed by one
    // all_permissions_granted.
    void theFirstRefreshReportsEveryGrantAlreadyThere() {
        CompanionFixture fixture;
        fixture.setUpFully();
        auto manager = fixture.makeManager();
        LogCapture log;
        manager->refreshAllPermissions();
        // Exactly one line carries the permissions prefix, so the refresh logs once and not once
        // per permission.
        QCOMPARE(log.linesStartingWith(QStringLiteral("🔑 Permissions")),
                 QStringList{QStringLiteral(
                     "🔑 Permissions — accessibility: true, screen: true, mic: true, screenContent: false")});
        QCOMPARE(fixture.analytics.names(), (QStringList{"permission_granted", "permission_granted",
                                                         "permission_granted", "all_permissions_granted"}));
        QStringList granted;
        for (const auto& event : fixture.analytics.named("permission_granted")) {
            granted << event.properties.value("permission").toString();
        }
        // The granted names come in a fixed order: accessibility, then screen_recording, then
        // microphone.
        QCOMPARE(granted, (QStringList{"accessibility", "screen_recording", "microphone"}));
        QVERIFY(manager->hasScreenContentPermission());
        // One refresh that finds accessibility granted starts the fake monitor exactly once.
        QCOMPARE(fixture.monitor->startCount, 1);
        QVERIFY(fixture.defaults().boolean(DefaultsKey::hasPreviouslyConfirmedScreenRecordingPermission));

        // Log and events are emptied so the second refresh, with nothing changed, can be shown to
        // report nothing at all.
        log.clear();
        fixture.analytics.events.clear();
        manager->refreshAllPermissions();
        QVERIFY(log.lines().isEmpty());
        QVERIFY(fixture.analytics.events.isEmpty());
    }

    // The poll runs on virtual time: a grant made at zero is still unseen at 1.4 s and seen at 1.5
    // s, the first tick.
    void thePollFollowsGrantsAndRevocationsEveryOneAndAHalfSeconds() {
        CompanionFixture fixture;
        auto manager = fixture.makeManager();
        manager->start();
        QVERIFY(!manager->hasAccessibilityPermission());
        // Stops are compared as a difference, so only the stop caused by the revocation is
        // counted.
        const int stopsBefore = fixture.monitor->stopCount;

        fixture.permissions.accessibility = true;
        fixture.clock().advance(1.4);
        QVERIFY(!manager->hasAccessibilityPermission());
        fixture.clock().advance(0.1);
        QVERIFY(manager->hasAccessibilityPermission());
        QCOMPARE(fixture.monitor->startCount, 1);
        QCOMPARE(fixture.analytics.named("permission_granted").size(), 1);

        fixture.permissions.accessibility = false;
        fixture.clock().advance(1.5);
        QVERIFY(!manager->hasAccessibilityPermission());
        // A revoked accessibility grant stops the monitor once, the counterpart of the start on
        // the grant.
        QCOMPARE(fixture.monitor->stopCount, stopsBefore + 1);
        QCOMPARE(fixture.analytics.named("permission_granted").size(), 1); // nothing for a revocation
        manager->stop();
    }

    // Nothing changed, nothing written: the poll runs all day.
    void pollsWithNothingChangedLeaveTheSettingsFileAlone() {
        CompanionFixture fixture;
        fixture.setUpFully();
        auto manager = fixture.makeManager();
        manager->start();
        QVERIFY(fixture.defaults().boolean(DefaultsKey::hasPreviouslyConfirmedScreenRecordingPermission));
        // The watch is on the folder that holds the settings file, so any write there shows up as
        // a touched name.
        FileWriteWatch watch(QFileInfo(fixture.defaults().filePath()).path());
        QVERIFY(watch.isWatching());
        // 4.5 s is three ticks of the 1.5 s poll, each finding the stored value already in place.
        fixture.clock().advance(4.5);
        QCOMPARE(watch.takeTouchedNames(), QStringList());

        // A change is still written, once.
        fixture.defaults().remove(DefaultsKey::hasPreviouslyConfirmedScreenRecordingPermission);
        // Drains the write made by the removal itself, so only what the next poll writes is
        // counted.
        watch.takeTouchedNames();
        // One tick finds the value missing and stores it again.
        fixture.clock().advance(1.5);
        QVERIFY(!watch.takeTouchedNames().isEmpty());
        QVERIFY(fixture.defaults().boolean(DefaultsKey::hasPreviouslyConfirmedScreenRecordingPermission));
        // Two more ticks with the value back in place write nothing.
        fixture.clock().advance(3);
        QCOMPARE(watch.takeTouchedNames(), QStringList());
        manager->stop();
    }

    // all_permissions_granted goes out each time the set becomes complete, not only the first
    // time: 0 while the microphone is denied, 1 on its grant, 2 after a denial and a second grant.
    void theLastGrantSendsAllPermissionsGrantedAgainAfterARevocation() {
        CompanionFixture fixture;
        fixture.setUpFully();
        fixture.permissions.microphone = AuthorizationStatus::denied;
        auto manager = fixture.makeManager();
        manager->refreshAllPermissions();
        QCOMPARE(fixture.analytics.named("all_permissions_granted").size(), 0);
        fixture.permissions.microphone = AuthorizationStatus::authorized;
        manager->refreshAllPermissions();
        QCOMPARE(fixture.analytics.named("all_permissions_granted").size(), 1);
        fixture.permissions.microphone = AuthorizationStatus::denied;
        manager->refreshAllPermissions();
        fixture.permissions.microphone = AuthorizationStatus::authorized;
        manager->refreshAllPermissions();
        QCOMPARE(fixture.analytics.named("all_permissions_granted").size(), 2);
    }

    // Screen content is read from the settings store, and once seen as true it stays true in the
    // manager even after the stored key is removed.
    void screenContentOnlyEverTurnsOn() {
        CompanionFixture fixture;
        auto manager = fixture.makeManager();
        manager->refreshAllPermissions();
        QVERIFY(!manager->hasScreenContentPermission());
        fixture.defaults().set(DefaultsKey::hasScreenContentPermission, true);
        manager->refreshAllPermissions();
        QVERIFY(manager->hasScreenContentPermission());
        fixture.defaults().remove(DefaultsKey::hasScreenContentPermission);
        manager->refreshAllPermissions();
        QVERIFY(manager->hasScreenContentPermission());
    }

    // The count is of characters as a user sees them, not UTF-16 units: the emoji adds one to five
    // letters for 6, three people joined by zero-width joiners count 1, two regional indicators
    // make one flag plus "!" for 2, and "e" with a combining acute is 1.
    void characterCountsAreUserPerceivedCharacters_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("count");
        QTest::newRow("five letters and an emoji") << QStringLiteral("Hello😀") << qint64(6);
        QTest::newRow("zwj family") << QStringLiteral("👨‍👩‍👧") << qint64(1);
        QTest::newRow("flag") << QStringLiteral("🇫🇷!") << qint64(2);
        QTest::newRow("combining accent") << QStringLiteral("e\u0301") << qint64(1);
        QTest::newRow("empty") << QString() << qint64(0);
    }
    // Both helpers keep the text unchanged in their own property and report the same count for it.
    void characterCountsAreUserPerceivedCharacters() {
        QFETCH(QString, text);
        QFETCH(qint64, count);
        RecordingAnalyticsClient analytics;
        trackUserMessageSent(analytics, text);
        trackAIResponseReceived(analytics, text);
        QCOMPARE(analytics.events.size(), 2);
        QCOMPARE(analytics.events[0].name, QStringLiteral("user_message_sent"));
        QCOMPARE(analytics.events[0].properties.value("transcript").toString(), text);
        QCOMPARE(analytics.events[0].properties.value("character_count").toLongLong(), count);
        QCOMPARE(analytics.events[1].name, QStringLiteral("ai_response_received"));
        QCOMPARE(analytics.events[1].properties.value("response").toString(), text);
        QCOMPARE(analytics.events[1].properties.value("character_count").toLongLong(), count);
    }

    // Only a missing label falls back to "unknown"; an empty string is sent as empty.
    void elementLabelsAndTheAppVersionFallBackToUnknown() {
        RecordingAnalyticsClient analytics;
        trackElementPointed(analytics, std::nullopt);
        trackElementPointed(analytics, QString());
        trackElementPointed(analytics, QStringLiteral("Save button"));
        QCOMPARE(analytics.events[0].properties.value("element_label").toString(), QStringLiteral("unknown"));
        QCOMPARE(analytics.events[1].properties.value("element_label").toString(), QString());
        QCOMPARE(analytics.events[2].properties.value("element_label").toString(),
                 QStringLiteral("Save button"));

        // A bundle over an empty temporary folder has no version to read, so app_opened reports
        // "unknown".
        QTemporaryDir empty;
        const Bundle bundle(empty.path(), QStringLiteral("x"));
        trackAppOpened(analytics, bundle);
        QCOMPARE(analytics.events.last().name, QStringLiteral("app_opened"));
        QCOMPARE(analytics.events.last().properties.value("app_version").toString(),
                 QStringLiteral("unknown"));
    }
};

QTEST_GUILESS_MAIN(PermissionsAndEventsTests)
#include "PermissionsAndEventsTests.moc"
