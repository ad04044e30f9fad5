// The panel's content on Qt's offscreen platform: the stage rule, the header, the message,
// the sign-in form, the permission rows, the settings rows and the footer, driven through
// the core's fakes.

#include "Panel/PanelPalette.h"
#include "Panel/PanelWidgets.h"
#include "PanelTestSupport.h"
#include "Support/Log.h"
#include "Support/NotificationCenter.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

using namespace mirelo;
using namespace mirelo::testing;

Q_DECLARE_METATYPE(mirelo::PanelStage)

namespace {

template <typename T = QWidget> T* child(QWidget& view, const QString& name) {
    auto* found = view.findChild<T*>(name);
    if (found == nullptr) {
        qFatal("no child named %s", qPrintable(name));
    }
    return found;
}

bool shows(QWidget& view, const QString& name) {
    return child(view, name)->isVisibleTo(&view);
}

QColor textColor(QLabel* label) {
    return label->palette().color(QPalette::WindowText);
}

QString stageName(PanelStage stage) {
    switch (stage) {
    case PanelStage::permissionRows:
        return QStringLiteral("permissionsSection");
    case PanelStage::signInForm:
        return QStringLiteral("signInForm");
    case PanelStage::startButton:
        return QStringLiteral("startButton");
    case PanelStage::settingsRows:
        return QStringLiteral("settingsRows");
    }
    return {};
}

const QList<PanelStage> kAllStages{PanelStage::permissionRows, PanelStage::signInForm,
                                   PanelStage::startButton, PanelStage::settingsRows};

void click(QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
}

} // namespace

class CompanionPanelViewTests : public QObject {
    Q_OBJECT

private slots:
    void exactlyOneStageBlockShowsWithItsStatusWordAndMessage_data() {
        QTest::addColumn<bool>("onboarded");
        QTest::addColumn<bool>("granted");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<PanelStage>("stage");
        QTest::addColumn<QString>("statusWord");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("messageBlock");
        QTest::addColumn<bool>("logInPill");
        // The stage table, and the permission rows both signed in and out.
        const QString welcome = QStringLiteral("welcomeIntroduction");
        const QString revoked = QStringLiteral("permissionsRevokedMessage");
        const QString plain = QStringLiteral("message");
        const QString logIn = QStringLiteral("Log in to get started.");
        QTest::newRow("first launch") << false << false << false << PanelStage::permissionRows << "Setup"
                                      << QString() << welcome << false;
        QTest::newRow("not onboarded, missing, signed in")
            << false << false << true << PanelStage::permissionRows << "Setup" << QString() << welcome
            << false;
        QTest::newRow("revoked after onboarding, signed out")
            << true << false << false << PanelStage::permissionRows << "Setup" << QString() << revoked
            << false;
        QTest::newRow("revoked after onboarding, signed in")
            << true << false << true << PanelStage::permissionRows << "Setup" << QString() << revoked
            << false;
        QTest::newRow("granted, signed out, new")
            << false << true << false << PanelStage::signInForm << "Setup" << logIn << plain << true;
        QTest::newRow("granted, signed out, onboarded before")
            << true << true << false << PanelStage::signInForm << "Sign in" << logIn << plain << true;
        QTest::newRow("signed in, not onboarded")
            << false << true << true << PanelStage::startButton << "Setup"
            << QStringLiteral("You're all set. Hit Start to meet Mirelo.") << plain << false;
        QTest::newRow("set up") << true << true << true << PanelStage::settingsRows << "Active"
                                << QStringLiteral("Hold Control+Option to talk.") << plain << false;
    }
    void exactlyOneStageBlockShowsWithItsStatusWordAndMessage() {
        QFETCH(bool, onboarded);
        QFETCH(bool, granted);
        QFETCH(bool, signedIn);
        QFETCH(PanelStage, stage);
        QFETCH(QString, statusWord);
        QFETCH(QString, message);
        QFETCH(QString, messageBlock);
        QFETCH(bool, logInPill);
        PanelHarness harness({onboarded, granted, signedIn});
        auto& view = harness.makeView();

        QCOMPARE(view.stage(), stage);
        for (const PanelStage other : kAllStages) {
            QCOMPARE(shows(view, stageName(other)), other == stage);
        }
        QCOMPARE(child<QLabel>(view, "statusWord")->text(), statusWord);
        for (const auto& block : {QStringLiteral("welcomeIntroduction"),
                                  QStringLiteral("permissionsRevokedMessage"), QStringLiteral("message")}) {
            QCOMPARE(shows(view, block), block == messageBlock);
        }
        if (!message.isEmpty()) {
            QCOMPARE(child<QLabel>(view, "message")->text(), message);
        }
        QCOMPARE(shows(view, "logInPill"), logInPill);
        QCOMPARE(shows(view, "logOutLink"), signedIn);
        QVERIFY(shows(view, "quitLink"));
        saveScreenshot(
            view, QStringLiteral("panel-") +
                      QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[ ,]+"), "-"));
    }

    void statusWordAndDotFollowTheOverlayAndTheVoiceState_data() {
        QTest::addColumn<bool>("cursorEnabled");
        QTest::addColumn<int>("voice"); // 0 idle, 1 recording, 2 finalizing
        QTest::addColumn<QString>("statusWord");
        QTest::addColumn<QColor>("dot");
        QTest::newRow("overlay hidden") << false << 0 << "Ready" << PanelPalette::textTertiary();
        QTest::newRow("idle") << true << 0 << "Active" << PanelPalette::success();
        QTest::newRow("listening") << true << 1 << "Listening" << PanelPalette::statusBlue();
        QTest::newRow("processing") << true << 2 << "Processing" << PanelPalette::statusBlue();
    }
    void statusWordAndDotFollowTheOverlayAndTheVoiceState() {
        QFETCH(bool, cursorEnabled);
        QFETCH(int, voice);
        QFETCH(QString, statusWord);
        QFETCH(QColor, dot);
        PanelHarness harness({true, true, true, cursorEnabled});
        auto& view = harness.makeView();
        harness.manager->updateVoiceState(voice == 1, voice == 2, false);
        QCOMPARE(child<QLabel>(view, "statusWord")->text(), statusWord);
        QCOMPARE(child<StatusDot>(view, "statusDot")->color(), dot);
        QCOMPARE(view.statusIndicatorColor(), dot);
    }

    void theShortcutHintFollowsTheInputModeButNotTheStatus() {
        PanelHarness harness({true, true, true});
        auto& view = harness.makeView();
        click(child<QAbstractButton>(view, "segment.Text"));
        QCOMPARE(harness.manager->promptInputMode(), PromptInputMode::text);
        QCOMPARE(child<QLabel>(view, "message")->text(), QStringLiteral("Press Control+Option to type."));
        QCOMPARE(child<QLabel>(view, "statusWord")->text(), QStringLiteral("Active"));
        click(child<QAbstractButton>(view, "segment.Voice"));
        QCOMPARE(harness.manager->promptInputMode(), PromptInputMode::speaking);
        QCOMPARE(child<QLabel>(view, "message")->text(), QStringLiteral("Hold Control+Option to talk."));
    }

    void theModelSegmentsSetTheCoresModelAndShowTheSelection() {
        PanelState state{true, true, true};
        state.storedModel = QStringLiteral("claude-opus-4-6");
        PanelHarness harness(state);
        auto& view = harness.makeView();
        auto* sonnet = child<PanelButton>(view, "segment.Sonnet");
        auto* opus = child<PanelButton>(view, "segment.Opus");
        QCOMPARE(opus->look().textColor, PanelPalette::textPrimary());
        QCOMPARE(sonnet->look().textColor, PanelPalette::textTertiary());

        click(sonnet);
        QCOMPARE(harness.manager->selectedModel(), QStringLiteral("claude-sonnet-4-6"));
        QCOMPARE(harness.fixture.defaults().string(DefaultsKey::selectedClaudeModel),
                 QStringLiteral("claude-sonnet-4-6"));
        QCOMPARE(sonnet->look().textColor, PanelPalette::textPrimary());
        QCOMPARE(opus->look().textColor, PanelPalette::textTertiary());
        QCOMPARE(sonnet->look().fill.alpha(), qRound(0.1 * 255));
        QCOMPARE(opus->look().fill.alpha(), 0);

        // The selected segment again: the same value through the setter, no change shown.
        click(sonnet);
        QCOMPARE(harness.manager->selectedModel(), QStringLiteral("claude-sonnet-4-6"));
        QCOMPARE(sonnet->look().textColor, PanelPalette::textPrimary());
    }

    void anUnknownStoredModelLeavesBothSegmentsUnselected() {
        PanelState state{true, true, true};
        state.storedModel = QStringLiteral("claude-haiku-9");
        PanelHarness harness(state);
        auto& view = harness.makeView();
        QCOMPARE(child<PanelButton>(view, "segment.Sonnet")->look().textColor, PanelPalette::textTertiary());
        QCOMPARE(child<PanelButton>(view, "segment.Opus")->look().textColor, PanelPalette::textTertiary());
        click(child<QAbstractButton>(view, "segment.Opus"));
        QCOMPARE(child<PanelButton>(view, "segment.Opus")->look().textColor, PanelPalette::textPrimary());
    }
};

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    CompanionPanelViewTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "CompanionPanelViewTests.moc"
