// Key repeat in virtual time: the delay, the rate, which key repeats, and nothing after a
// stop or the repeater's end.

#include "Platform/Linux/KeyRepeat.h"
#include "Support/VirtualClock.h"

#include <QTest>
#include <memory>

using namespace mirelo;

namespace {

// A delay of 0.5 s and a rate of 10 per second.
KeyRepeat::Timing halfSecondThenTenPerSecond() {
    KeyRepeat::Timing timing;
    timing.delaySeconds = 0.5;
    timing.intervalSeconds = 0.1;
    return timing;
}

} // namespace

class KeyRepeatTests : public QObject {
    Q_OBJECT

    std::unique_ptr<ScopedVirtualClock> m_time;
    std::unique_ptr<KeyRepeat> m_repeat;
    QList<quint8> m_repeats;

private slots:
    void init() {
        m_time = std::make_unique<ScopedVirtualClock>();
        m_repeats.clear();
        m_repeat = std::make_unique<KeyRepeat>([this](quint8 keycode) { m_repeats.append(keycode); });
        m_repeat->setTiming(halfSecondThenTenPerSecond());
    }
    void cleanup() {
        m_repeat.reset();
        m_time.reset();
    }

    void aHeldKeyRepeatsAfterTheDelayAtTheRateUntilReleased() {
        m_repeat->keyPressed(57, true);
        m_time->advance(0.49);
        QCOMPARE(m_repeats, QList<quint8>{});
        m_time->advance(0.02);
        QCOMPARE(m_repeats, QList<quint8>{57});
        m_time->advance(0.3);
        QCOMPARE(m_repeats, (QList<quint8>{57, 57, 57, 57}));
        m_repeat->keyReleased(57);
        m_time->advance(5);
        QCOMPARE(m_repeats.size(), 4);
        QCOMPARE(m_time->clock().pendingTimerCount(), 0);
    }

    void onlyTheLastRepeatingKeyPressedRepeats() {
        m_repeat->keyPressed(57, true);
        m_time->advance(0.65); // 57 twice
        // A key that does not repeat (a modifier) leaves the repeat alone.
        m_repeat->keyPressed(64, false);
        m_time->advance(0.1); // 57
        // Another key takes the repeat over, after its own delay.
        m_repeat->keyPressed(58, true);
        m_time->advance(0.55); // 58
        // Releasing a key that does not repeat now changes nothing.
        m_repeat->keyReleased(57);
        m_time->advance(0.1); // 58
        m_repeat->keyReleased(58);
        m_time->advance(1);
        QCOMPARE(m_repeats, (QList<quint8>{57, 57, 57, 58, 58}));
    }

    void newSettingsApplyFromTheNextPress() {
        m_repeat->keyPressed(9, true);
        auto slower = halfSecondThenTenPerSecond();
        slower.delaySeconds = 1;
        m_repeat->setTiming(slower);
        m_time->advance(0.55);
        QCOMPARE(m_repeats.size(), 1);
        m_repeat->keyReleased(9);

        m_repeat->keyPressed(9, true);
        m_time->advance(0.9);
        QCOMPARE(m_repeats.size(), 1);
        m_time->advance(0.15);
        QCOMPARE(m_repeats.size(), 2);
        m_repeat->keyReleased(9);

        // Repeat switched off on the server (xset r off).
        slower.enabled = false;
        m_repeat->setTiming(slower);
        m_repeat->keyPressed(9, true);
        m_time->advance(5);
        QCOMPARE(m_repeats.size(), 2);
    }

    void nothingRepeatsAfterAStopOrTheRepeatersEnd_data() {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("stop") << false;
        QTest::newRow("destroyed") << true;
    }
    void nothingRepeatsAfterAStopOrTheRepeatersEnd() {
        QFETCH(bool, destroy);
        m_repeat->keyPressed(57, true);
        m_time->advance(0.55);
        if (destroy) {
            m_repeat.reset();
        } else {
            m_repeat->stop();
        }
        m_time->advance(5);
        QCOMPARE(m_repeats, QList<quint8>{57});
        QCOMPARE(m_time->clock().pendingTimerCount(), 0);
    }
};

QTEST_GUILESS_MAIN(KeyRepeatTests)
#include "KeyRepeatTests.moc"
