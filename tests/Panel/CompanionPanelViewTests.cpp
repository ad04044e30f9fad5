// The panel's content on Qt's offscreen platform: the stage rule, the header, the message,
// the sign-in form, the permission rows, the settings rows and the footer, over a fake of
// the core as the panel sees it; and the Start button's road through the real core.

#include "Panel/PanelPalette.h"
#include "Panel/PanelWidgets.h"
#include "PanelTestSupport.h"
#include "Support/BoundedText.h"
#include "Support/Log.h"
#include "Support/NotificationCenter.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QtMath>
#include <cmath>

using namespace mirelo;
using namespace mirelo::testing;

// Checks the companion panel's widgets on Qt's offscreen platform, mostly over
// FakeCorePanelHarness, whose fake core records each call as a string in calls and lets a test
// push state changes such as voice state, sign-in or offered profiles. A test builds the harness
// from a PanelState, makes the view, finds widgets by object name through child, drives them with
// real mouse clicks or key presses, and compares what is visible, their text and colours, and the
// recorded calls. Many tests are data driven, one row per case. The Start test alone uses
// PanelHarness, which runs the real core, and main forces the offscreen platform before the
// application exists.
Q_DECLARE_METATYPE(mirelo::PanelStage)
Q_DECLARE_METATYPE(mirelo::testing::PanelState)

namespace {

// Looks a widget up by object name anywhere below the view; qFatal ends the run at once when it is
// missing, so a renamed widget fails loudly instead of handing a null pointer to the test.
template <typename T = QWidget> T* child(QWidget& view, const QString& name) {
    auto* found = view.findChild<T*>(name);
    if (found == nullptr) {
        qFatal("no child named %s", qPrintable(name));
    }
    return found;
}

// Visibility relative to the view, so it holds even when the view itself was never shown, as in
// most tests here.
bool shows(QWidget& view, const QString& name) {
    return child(view, name)->isVisibleTo(&view);
}

QColor textColor(QLabel* label) {
    return label->palette().color(QPalette::WindowText);
}

// Maps each stage to the object name of the block it shows, letting the stage test check every
// block; a value outside the switch gives an empty name.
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

// A real left click through the event path; a disabled button ignores it, which the form test
// relies on.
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
        // The status word reads Sign in only when onboarding is done and permissions are granted
        // but the user is signed out; every other stage before setup reads Setup.
        QTest::newRow("granted, signed out, onboarded before")
            << true << true << false << PanelStage::signInForm << "Sign in" << logIn << plain << true;
        QTest::newRow("signed in, not onboarded")
            << false << true << true << PanelStage::startButton << "Setup"
            << QStringLiteral("You're all set. Hit Start to meet Mirelo.") << plain << false;
        QTest::newRow("set up") << true << true << true << PanelStage::settingsRows << "Active"
                                << QStringLiteral("Hold Control+Alt to talk.") << plain << false;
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
        // The braced values fill PanelState as onboarded, granted, signedIn.
        FakeCorePanelHarness harness({onboarded, granted, signedIn});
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
        // The log-out link follows the signed-in flag alone, whatever the stage.
        QCOMPARE(shows(view, "logOutLink"), signedIn);
        QVERIFY(shows(view, "quitLink"));
        // The screenshot name is the data tag with each run of spaces and commas turned into one
        // hyphen, so "granted, signed out, new" becomes panel-granted-signed-out-new.
        saveScreenshot(
            view, QStringLiteral("panel-") +
                      QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[ ,]+"), "-"));
    }

    void statusWordAndDotFollowTheOverlayAndTheVoiceState_data() {
        QTest::addColumn<bool>("cursorEnabled");
        // An int stands for the voice state so the column needs no metatype; the test body maps it
        // to the enum.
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
        // The fourth PanelState value is whether the overlay is enabled; Ready and the tertiary
        // colour show when it is off.
        FakeCorePanelHarness harness({true, true, true, cursorEnabled});
        auto& view = harness.makeView();
        harness.core.setVoiceState(voice == 1   ? CompanionVoiceState::listening
                                   : voice == 2 ? CompanionVoiceState::processing
                                                : CompanionVoiceState::idle);
        QCOMPARE(child<QLabel>(view, "statusWord")->text(), statusWord);
        QCOMPARE(child<StatusDot>(view, "statusDot")->color(), dot);
        // The dot's colour is checked both on the widget and through the view's own accessor, so
        // the two must agree.
        QCOMPARE(view.statusIndicatorColor(), dot);
    }

    void theShortcutHintFollowsTheInputModeButNotTheStatus() {
        FakeCorePanelHarness harness({true, true, true});
        auto& view = harness.makeView();
        click(child<QAbstractButton>(view, "segment.Text"));
        // One click makes exactly one call to the core, and the message text follows the new mode
        // while the status word stays Active.
        QCOMPARE(harness.core.calls, QStringList{QStringLiteral("setPromptInputMode text")});
        QCOMPARE(child<QLabel>(view, "message")->text(), QStringLiteral("Press Control+Alt to type."));
        QCOMPARE(child<QLabel>(view, "statusWord")->text(), QStringLiteral("Active"));
        click(child<QAbstractButton>(view, "segment.Voice"));
        QCOMPARE(harness.core.promptInputMode(), PromptInputMode::speaking);
        QCOMPARE(child<QLabel>(view, "message")->text(), QStringLiteral("Hold Control+Alt to talk."));
    }

    void theModelSegmentsSetTheCoresModelAndShowTheSelection() {
        PanelState state{true, true, true};
        state.storedModel = QStringLiteral("claude-opus-4-6");
        FakeCorePanelHarness harness(state);
        auto& view = harness.makeView();
        auto* sonnet = child<PanelButton>(view, "segment.Sonnet");
        auto* opus = child<PanelButton>(view, "segment.Opus");
        // Selected segments use the primary text colour and a fill alpha of round(0.1 * 255) = 26;
        // unselected ones the tertiary colour and alpha 0.
        QCOMPARE(opus->look().textColor, PanelPalette::textPrimary());
        QCOMPARE(sonnet->look().textColor, PanelPalette::textTertiary());

        click(sonnet);
        QCOMPARE(harness.core.calls, QStringList{QStringLiteral("setSelectedModel claude-sonnet-4-6")});
        QCOMPARE(sonnet->look().textColor, PanelPalette::textPrimary());
        QCOMPARE(opus->look().textColor, PanelPalette::textTertiary());
        QCOMPARE(sonnet->look().fill.alpha(), qRound(0.1 * 255));
        QCOMPARE(opus->look().fill.alpha(), 0);

        // The selected segment again: the same value through the setter, no change shown.
        click(sonnet);
        QCOMPARE(harness.core.calls.size(), 2);
        QCOMPARE(sonnet->look().textColor, PanelPalette::textPrimary());
    }

    void anUnknownStoredModelLeavesBothSegmentsUnselected() {
        PanelState state{true, true, true};
        // A stored model that neither segment stands for leaves both unselected until one is
        // clicked.
        state.storedModel = QStringLiteral("claude-haiku-9");
        FakeCorePanelHarness harness(state);
        auto& view = harness.makeView();
        QCOMPARE(child<PanelButton>(view, "segment.Sonnet")->look().textColor, PanelPalette::textTertiary());
        QCOMPARE(child<PanelButton>(view, "segment.Opus")->look().textColor, PanelPalette::textTertiary());
        click(child<QAbstractButton>(view, "segment.Opus"));
        QCOMPARE(child<PanelButton>(view, "segment.Opus")->look().textColor, PanelPalette::textPrimary());
    }

    void theFormsButtonsAreEnabledExactlyByTheRule_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("enabled");
        // One emoji outside the Basic Multilingual Plane, two UTF-16 units, so a count in code
        // units would see twelve for six of them.
        const QString emoji = QStringLiteral("\U0001F600");
        QTest::newRow("five characters") << "ada@example.com"
                                         << "12345" << false;
        QTest::newRow("six characters") << "ada@example.com"
                                        << "123456" << true;
        // An address made only of whitespace counts as empty.
        QTest::newRow("blank address") << " \n\t "
                                       << "123456" << false;
        QTest::newRow("empty address") << ""
                                       << "123456" << false;
        // The password is not trimmed: two spaces and four letters make six.
        QTest::newRow("leading spaces count") << "ada@example.com"
                                              << "  abcd" << true;
        QTest::newRow("six emoji are six") << "a" << emoji.repeated(6) << true;
        QTest::newRow("five emoji are five") << "a" << emoji.repeated(5) << false;
        // Three people joined by zero-width joiners count as one character, so with abcd the total
        // is five and the buttons stay off.
        QTest::newRow("a family emoji is one")
            << "a" << QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467abcd") << false;
    }
    void theFormsButtonsAreEnabledExactlyByTheRule() {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(bool, enabled);
        FakeCorePanelHarness harness({false, true, false});
        auto& view = harness.makeView();
        child<QLineEdit>(view, "emailField")->setText(email);
        child<QLineEdit>(view, "passwordField")->setText(password);
        QCOMPARE(view.canSubmitFirebaseEmailPasswordForm(), enabled);
        for (const auto& name : {QStringLiteral("logInButton"), QStringLiteral("createAccountButton")}) {
            auto* button = child<PanelButton>(view, name);
            QCOMPARE(button->isEnabled(), enabled);
            // A disabled button keeps its fill at round(0.4 * 255) = 102 alpha, an enabled one is
            // opaque.
            QCOMPARE(button->look().fill.alpha(), enabled ? 255 : qRound(0.4 * 255));
        }
        // A disabled button starts nothing.
        click(child<QAbstractButton>(view, "logInButton"));
        QCOMPARE(harness.core.calls.size(), enabled ? 1 : 0);
    }

    void theButtonsPassTheFieldsAsTypedAndEachPressReplacesTheAttempt() {
        FakeCorePanelHarness harness({false, true, false});
        auto& view = harness.makeView();
        child<QLineEdit>(view, "emailField")->setText(QStringLiteral(" ada@example.com "));
        child<QLineEdit>(view, "passwordField")->setText(QStringLiteral("  abcd"));
        click(child<QAbstractButton>(view, "logInButton"));
        click(child<QAbstractButton>(view, "createAccountButton"));
        // The surrounding spaces reach the core unchanged in both fields.
        QCOMPARE(harness.core.calls, (QStringList{QStringLiteral("signIn  ada@example.com |  abcd"),
                                                  QStringLiteral("createAccount  ada@example.com |  abcd")}));
        // The second press cancels the attempt the first one started; QTRY_COMPARE polls the event
        // loop, so the cancel may arrive after the click returns.
        QTRY_COMPARE(harness.core.cancelledAttempts, 1);
        // Return in either field submits nothing.
        QTest::keyClick(child<QLineEdit>(view, "emailField"), Qt::Key_Return);
        QTest::keyClick(child<QLineEdit>(view, "passwordField"), Qt::Key_Return);
        QCOMPARE(harness.core.calls.size(), 2);
    }

    void googleSignInUsesAVisibleWindowOrSaysItNeedsOne() {
        FakeCorePanelHarness harness({false, true, false});
        auto& view = harness.makeView();
        click(child<QAbstractButton>(view, "googleButton"));
        // With the panel not shown there is no window to present from, so the core is not called
        // and an error message is reported instead.
        QVERIFY(harness.core.calls.isEmpty());
        QCOMPARE(harness.core.errorMessages,
                 QStringList{
                     QStringLiteral("Keep this panel open and try Google sign-in again — Mirelo needs this "
                                    "window to show the Google sign-in sheet.")});

        view.show();
        click(child<QAbstractButton>(view, "googleButton"));
        QCOMPARE(harness.core.calls, QStringList{QStringLiteral("google")});
        // Once shown, the view passes its own window handle as the presenting window.
        QCOMPARE(harness.core.presentingWindow, view.windowHandle());
        QVERIFY(harness.core.presentingWindow != nullptr);
    }

    // One Cancel, for whichever attempt runs: a Google sign-in or an e-mail one that the
    // identity service has not answered yet.
    void cancelShowsWhileAnAttemptRunsAndEndsThatAttempt_data() {
        QTest::addColumn<QString>("earlier"); // an attempt that ran before, if any
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("cancel");
        QTest::newRow("Google") << ""
                                << "googleButton"
                                << "cancelGoogle";
        QTest::newRow("log in") << ""
                                << "logInButton"
                                << "cancelEmail";
        QTest::newRow("create account") << ""
                                        << "createAccountButton"
                                        << "cancelEmail";
        // The earlier attempt runs and ends first, so Cancel must end the latest attempt, not the
        // one before.
        QTest::newRow("log in after Google") << "googleButton"
                                             << "logInButton"
                                             << "cancelEmail";
        QTest::newRow("Google after log in") << "logInButton"
                                             << "googleButton"
                                             << "cancelGoogle";
    }
    void cancelShowsWhileAnAttemptRunsAndEndsThatAttempt() {
        QFETCH(QString, earlier);
        QFETCH(QString, button);
        QFETCH(QString, cancel);
        FakeCorePanelHarness harness({false, true, false});
        auto& view = harness.makeView();
        view.show();
        child<QLineEdit>(view, "emailField")->setText(QStringLiteral("ada@example.com"));
        child<QLineEdit>(view, "passwordField")->setText(QStringLiteral("secret1"));
        QVERIFY(!shows(view, "cancelSignInButton"));
        if (!earlier.isEmpty()) {
            click(child<QAbstractButton>(view, earlier));
            // Starting and ending authentication leaves no Cancel behind.
            harness.core.setAuthenticating(true);
            harness.core.setAuthenticating(false);
            QVERIFY(!shows(view, "cancelSignInButton"));
        }
        click(child<QAbstractButton>(view, button));
        const auto started = harness.core.calls.size();
        harness.core.setAuthenticating(true);
        QVERIFY(shows(view, "authSpinner"));
        QVERIFY(shows(view, "cancelSignInButton"));
        // Cancel adds exactly one call, named after the kind of attempt the last button started.
        click(child<QAbstractButton>(view, "cancelSignInButton"));
        QCOMPARE(harness.core.calls.size(), started + 1);
        QCOMPARE(harness.core.calls.last(), cancel);

        harness.core.setAuthenticating(false);
        QVERIFY(!shows(view, "cancelSignInButton"));
    }

    void theLogInPillFocusesTheEmailFieldAndCarriesItsToolTip() {
        FakeCorePanelHarness harness({false, true, false});
        auto& view = harness.makeView();
        view.show();
        // The window is made active so the email field can take focus; QTRY_VERIFY then waits for
        // the focus change to land.
        QApplication::setActiveWindow(&view);
        auto* pill = child<QAbstractButton>(view, "logInPill");
        QCOMPARE(pill->toolTip(), QStringLiteral("Focus the email field to sign in with Firebase."));
        click(pill);
        QTRY_VERIFY(child<QLineEdit>(view, "emailField")->hasFocus());
    }

    void everyPanelButtonShowsThePointingHandExceptTheProfileMenu() {
        FakeCorePanelHarness harness({true, true, true});
        // A profile is offered so the profile menu button exists among the buttons checked.
        harness.core.offerProfiles({QStringLiteral("Blender")});
        auto& view = harness.makeView();
        const auto buttons = view.findChildren<PanelButton*>();
        // More than twenty buttons must be found, so a lookup that finds none cannot pass.
        QVERIFY(buttons.size() > 20);
        for (auto* button : buttons) {
            // Buttons that let mouse events through never show their cursor, so they are skipped.
            if (button->testAttribute(Qt::WA_TransparentForMouseEvents)) {
                continue;
            }
            const bool isMenu = button->objectName() == QStringLiteral("assistantProfileMenuButton");
            QCOMPARE(button->cursor().shape(), isMenu ? Qt::ArrowCursor : Qt::PointingHandCursor);
        }
    }

    void nothingGrantedShowsThreeRowsAskingForEachGrant() {
        // The default harness grants nothing, so the permission rows show.
        FakeCorePanelHarness harness;
        auto& view = harness.makeView();
        for (const auto& title : {QStringLiteral("Microphone"), QStringLiteral("Accessibility"),
                                  QStringLiteral("Screen Recording")}) {
            auto* row = child(view, QStringLiteral("permissionRow.") + title);
            QVERIFY(row->isVisibleTo(&view));
            QVERIFY(child(*row, "grantButton")->isVisibleTo(&view));
            QVERIFY(!child(*row, "grantedBadge")->isVisibleTo(&view));
            // An ungranted row's icon uses the warning colour, with the grant button shown and the
            // badge hidden.
            QCOMPARE(child<PanelSymbolView>(*row, "icon")->color(), PanelPalette::warning());
        }
        QVERIFY(shows(view, "findAppButton"));
        QVERIFY(!shows(view, "unavailable"));
        // The Screen Content row appears only after screen recording is granted.
        QVERIFY(!shows(view, "permissionRow.Screen Content"));
        QCOMPARE(child<QLabel>(view, "caption")->text(), QStringLiteral("Quit and reopen after granting"));
    }

    // In a Wayland session no grant can help: the two rows say why instead of offering one.
    void outsideAnX11SessionTheRowsSayWhyInsteadOfAGrant() {
        FakeCorePanelHarness harness;
        // The explanation is set before the view is made, so the rows are built with it.
        harness.fixture.permissions.explanation = QStringLiteral("Needs an X11 session, not Wayland");
        auto& view = harness.makeView();
        for (const auto& title : {QStringLiteral("Accessibility"), QStringLiteral("Screen Recording")}) {
            auto* row = child(view, QStringLiteral("permissionRow.") + title);
            QVERIFY(!child(*row, "grantButton")->isVisibleTo(&view));
            auto* why = child<QLabel>(*row, "unavailable");
            QVERIFY(why->isVisibleTo(&view));
            QCOMPARE(why->text(), QStringLiteral("Needs an X11 session, not Wayland"));
        }
        QVERIFY(!shows(view, "findAppButton"));
        // The microphone is another matter.
        QVERIFY(child(*child(view, "permissionRow.Microphone"), "grantButton")->isVisibleTo(&view));
    }

    void aGrantedScreenRecordingShowsItsBadgeAndAddsTheScreenContentRow() {
        FakeCorePanelHarness harness;
        harness.core.setScreenRecording(true);
        auto& view = harness.makeView();
        auto* row = child(view, "permissionRow.Screen Recording");
        QVERIFY(child(*row, "grantedBadge")->isVisibleTo(&view));
        QVERIFY(!child(*row, "grantButton")->isVisibleTo(&view));
        // A granted row's icon turns tertiary and the caption changes to describe when screenshots
        // are taken.
        QCOMPARE(child<PanelSymbolView>(*row, "icon")->color(), PanelPalette::textTertiary());
        QCOMPARE(child<QLabel>(view, "caption")->text(),
                 QStringLiteral("Only takes a screenshot when you use the hotkey"));
        QVERIFY(shows(view, "permissionRow.Screen Content"));
        saveScreenshot(view, QStringLiteral("panel-a-permission-missing"));
    }

    void grantButtonsAskOnceAndThenOpenTheSettingsPage_data() {
        QTest::addColumn<QString>("row");
        QTest::addColumn<int>("microphone");
        QTest::addColumn<QStringList>("requestsAfterTwoPresses");
        QTest::addColumn<QStringList>("workspaceAfterTwoPresses");
        // Statuses go through an int so the column needs no metatype.
        const int notDetermined = int(AuthorizationStatus::notDetermined);
        const int denied = int(AuthorizationStatus::denied);
        QTest::newRow("accessibility")
            << "Accessibility" << notDetermined << QStringList{QStringLiteral("accessibility prompt")}
            << QStringList{QStringLiteral("open x-apple.systempreferences:com.apple."
                                          "preference.security?Privacy_Accessibility")};
        QTest::newRow("screen recording")
            << "Screen Recording" << notDetermined << QStringList{QStringLiteral("screen capture request")}
            << QStringList{QStringLiteral(
                   "open x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture")};
        // A denied microphone makes no system request; both presses open its settings page.
        QTest::newRow("microphone denied")
            << "Microphone" << denied << QStringList{}
            << QStringList(
                   2, QStringLiteral(
                          "open x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"));
    }
    void grantButtonsAskOnceAndThenOpenTheSettingsPage() {
        QFETCH(QString, row);
        QFETCH(int, microphone);
        QFETCH(QStringList, requestsAfterTwoPresses);
        QFETCH(QStringList, workspaceAfterTwoPresses);
        FakeCorePanelHarness harness;
        // Each grant button is pressed twice: for the two undetermined rows the first press makes
        // one system request and the second opens the settings page.
        harness.microphone.setMicrophone(AuthorizationStatus(microphone));
        auto& view = harness.makeView();
        auto* grant =
            child<QAbstractButton>(*child(view, QStringLiteral("permissionRow.") + row), "grantButton");
        click(grant);
        click(grant);
        QCOMPARE(harness.permissionRequests.calls, requestsAfterTwoPresses);
        QCOMPARE(harness.workspace.calls, workspaceAfterTwoPresses);
    }

    void anUndeterminedMicrophoneAsksTheSystem() {
        FakeCorePanelHarness harness;
        harness.microphone.setMicrophone(AuthorizationStatus::notDetermined);
        auto& view = harness.makeView();
        click(child<QAbstractButton>(*child(view, "permissionRow.Microphone"), "grantButton"));
        QCOMPARE(harness.microphone.microphoneRequests(), 1);
        QVERIFY(harness.workspace.calls.isEmpty());
    }

    void aScreenRecordingGrantAlreadyAllowedOnlyRemembersIt() {
        FakeCorePanelHarness harness;
        auto& view = harness.makeView();
        // Screen recording becomes allowed after the view is built, so the press sees it already
        // granted and only stores the confirmed flag, without a request or a settings page.
        harness.fixture.permissions.screenRecording = true;
        click(child<QAbstractButton>(*child(view, "permissionRow.Screen Recording"), "grantButton"));
        QVERIFY(
            harness.fixture.defaults().boolean(DefaultsKey::hasPreviouslyConfirmedScreenRecordingPermission));
        QVERIFY(harness.permissionRequests.calls.isEmpty());
        QVERIFY(harness.workspace.calls.isEmpty());
    }

    void findAppShowsTheProgramThenOpensTheAccessibilityPage() {
        FakeCorePanelHarness harness;
        auto& view = harness.makeView();
        click(child<QAbstractButton>(view, "findAppButton"));
        // The program is revealed first and the Accessibility page opened after it, in that order.
        QCOMPARE(harness.workspace.calls,
                 (QStringList{QStringLiteral("reveal /opt/mirelo/mirelo"),
                              QStringLiteral("open x-apple.systempreferences:com.apple.preference.security?"
                                             "Privacy_Accessibility")}));
    }

    void theScreenContentGrantRunsOneTestCaptureAtATime() {
        FakeCorePanelHarness harness;
        harness.core.setScreenRecording(true);
        auto& view = harness.makeView();
        auto* grant = child<QAbstractButton>(*child(view, "permissionRow.Screen Content"), "grantButton");
        click(grant);
        QVERIFY(harness.core.isRequestingScreenContent());
        // A second press while the test capture runs adds no call.
        click(grant);
        QCOMPARE(harness.core.calls, QStringList{QStringLiteral("requestScreenContentPermission")});
        // Finishing the request with success ends it and shows the row's granted badge.
        harness.core.finishScreenContentRequest(true);
        QVERIFY(!harness.core.isRequestingScreenContent());
        QVERIFY(child(*child(view, "permissionRow.Screen Content"), "grantedBadge")->isVisibleTo(&view));
    }

    void theProfileRowShowsOnlyWithProfilesAndStoresTheChoice() {
        FakeCorePanelHarness harness({true, true, true});
        auto& view = harness.makeView();
        // With no profiles offered the profile row stays hidden while the model segments show.
        QVERIFY(!shows(view, "assistantProfileRow"));
        QVERIFY(shows(view, "segment.Sonnet"));

        harness.core.offerProfiles({QStringLiteral("Blender"), QStringLiteral("Figma")});
        QVERIFY(shows(view, "assistantProfileRow"));
        auto* label = child<PanelButton>(view, "assistantProfileMenuButton");
        QCOMPARE(label->look().text, QStringLiteral("None"));
        QCOMPARE(label->look().textColor, PanelPalette::textTertiary());

        auto* menu = child<QMenu>(view, "assistantProfileMenu");
        click(label);
        // Returns the titles of actions that carry an icon, which is how the menu marks the
        // checked entry.
        const auto checked = [menu] {
            QStringList titles;
            for (auto* action : menu->actions()) {
                if (!action->icon().isNull()) {
                    titles << action->text();
                }
            }
            return titles;
        };
        QCOMPARE(checked(), QStringList{QStringLiteral("None")});
        menu->actions().at(3)->trigger(); // None, divider, Blender, Figma
        // The stored id is the title in lower case, and it is written to the defaults as well.
        QCOMPARE(harness.core.selectedAssistantProfileId(), QStringLiteral("figma"));
        QCOMPARE(harness.fixture.defaults().string(DefaultsKey::selectedAssistantProfileId),
                 QStringLiteral("figma"));
        QCOMPARE(label->look().text, QStringLiteral("Figma"));
        QCOMPARE(label->look().textColor, PanelPalette::textPrimary());
        menu->hide();
        click(label);
        QCOMPARE(checked(), QStringList{QStringLiteral("Figma")});

        // Choosing None removes the stored key rather than storing an empty value, and the label
        // goes back to tertiary.
        menu->actions().at(0)->trigger();
        QCOMPARE(harness.core.selectedAssistantProfileId(), std::nullopt);
        QVERIFY(!harness.fixture.defaults().hasStoredValue(DefaultsKey::selectedAssistantProfileId));
        QCOMPARE(label->look().textColor, PanelPalette::textTertiary());
        saveScreenshot(view, QStringLiteral("panel-ready-with-profiles"));
    }

    void aProfileTitleFromTheBackendIsBoundedAndCutToFit_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("whole");
        QTest::newRow("short") << QStringLiteral("Blender") << true;
        QTest::newRow("one long line") << QStringLiteral("Blender for architects ").repeated(12) << false;
        // A one-megabyte title checks the bound on input size, not only the cut for width.
        QTest::newRow("a megabyte") << QStringLiteral("W").repeated(1 << 20) << false;
    }
    void aProfileTitleFromTheBackendIsBoundedAndCutToFit() {
        QFETCH(QString, title);
        QFETCH(bool, whole);
        FakeCorePanelHarness harness({true, true, true});
        harness.core.offerProfiles({title});
        // The lower-cased title is the profile's id, so the long profile is the selected one and
        // its title shows on the button.
        harness.core.setSelectedAssistantProfileId(title.toLower());
        auto& view = harness.makeView();
        view.resize(CompanionPanelView::kWidth, view.fittingHeight());
        view.show();
        // Posted events are flushed so layout and the cut to fit are applied before measuring.
        QCoreApplication::sendPostedEvents();
        auto* button = child<PanelButton>(view, "assistantProfileMenuButton");
        const QString shown = button->look().text;
        QCOMPARE(shown == title, whole);
        if (!whole) {
            // A cut title ends in the cut mark, and what comes before that mark is a prefix of the
            // original.
            QVERIFY(shown.endsWith(QChar(kCutMark)));
            QVERIFY(title.startsWith(shown.chopped(1)));
        }
        const QRect onView(button->mapTo(&view, QPoint(0, 0)), button->size());
        // The button must lie wholly inside the panel's width at its fitting height.
        QVERIFY2(QRect(0, 0, CompanionPanelView::kWidth, view.height()).contains(onView),
                 qPrintable(QStringLiteral("button at %1..%2").arg(onView.left()).arg(onView.right())));
        QCOMPARE(button->width(), button->sizeHint().width());

        auto* menu = child<QMenu>(view, "assistantProfileMenu");
        click(button);
        // Index 2 is the first profile, after None and the divider.
        const QAction* item = menu->actions().at(2);
        QCOMPARE(item->text() == title, whole);
        // Menu items are held to 400 pixels of text width.
        QVERIFY(menu->fontMetrics().horizontalAdvance(item->text()) <= 400);
        menu->hide();
    }

    void aStoredProfileNoLongerOfferedShowsNoneInThePrimaryColour() {
        FakeCorePanelHarness harness({true, true, true});
        harness.core.setSelectedAssistantProfileId(QStringLiteral("gone"));
        harness.core.offerProfiles({QStringLiteral("Blender")});
        auto& view = harness.makeView();
        auto* label = child<PanelButton>(view, "assistantProfileMenuButton");
        QCOMPARE(label->look().text, QStringLiteral("None"));
        // A stored id with no offered profile shows None in the primary colour, unlike the
        // tertiary None shown when nothing is stored.
        QCOMPARE(label->look().textColor, PanelPalette::textPrimary());
    }

    void theFooterShowsTheAccountCutInTheMiddleAndLogsOut() {
        FakeCorePanelHarness harness({true, true, true});
        auto& view = harness.makeView();
        QCOMPARE(child<QLabel>(view, "accountLabel")->text(), QStringLiteral("Ada Lovelace"));
        harness.core.setSignedIn(QStringLiteral("a.very.long.address.for.the.footer@example.com"));
        auto* label = child<QLabel>(view, "accountLabel");
        // A long address is cut in the middle with U+2026, keeping its start and its ending,
        // within 140 pixels.
        QVERIFY(label->text().contains(QChar(0x2026)));
        QVERIFY(label->text().startsWith(QStringLiteral("a.")));
        QVERIFY(label->text().endsWith(QStringLiteral(".com")));
        QVERIFY(label->fontMetrics().horizontalAdvance(label->text()) <= 140);
        // The account text is drawn at half alpha, round(0.5 * 255) = 128.
        QCOMPARE(textColor(label).alpha(), qRound(0.5 * 255));
        click(child<QAbstractButton>(view, "logOutLink"));
        QCOMPARE(harness.core.calls, QStringList{QStringLiteral("signOut")});
    }

    // Log out and a sign-out by the service alike: what the core publishes is the change.
    void aSignOutClearsThePasswordAndKeepsTheEmail() {
        FakeCorePanelHarness harness({true, true, false});
        auto& view = harness.makeView();
        child<QLineEdit>(view, "emailField")->setText(QStringLiteral("ada@example.com"));
        child<QLineEdit>(view, "passwordField")->setText(QStringLiteral("secret1"));
        harness.core.setSignedIn(QStringLiteral("ada@example.com"));
        // Signing in then out is the change the view reacts to; the password is cleared and the
        // email kept.
        harness.core.setSignedIn(std::nullopt);
        QVERIFY(shows(view, "signInForm"));
        QCOMPARE(child<QLineEdit>(view, "passwordField")->text(), QString());
        QCOMPARE(child<QLineEdit>(view, "emailField")->text(), QStringLiteral("ada@example.com"));
    }

    // Through the real core: the onboarding it starts dismisses the panel and stores the
    // flag the panel reads.
    void startHandsOverToTheOnboardingAndTheSettingsRowsFollow() {
        // The real core runs here, so the onboarding flag and the dismissal come from it rather
        // than from a fake.
        PanelHarness harness({false, true, true});
        auto& view = harness.makeView();
        int dismissals = 0;
        QObject context;
        // The observer is registered against a local context object and counts dismissals.
        harness.fixture.notifications.addObserver(kDismissPanelNotification, &context,
                                                  [&dismissals] { ++dismissals; });
        click(child<QAbstractButton>(view, "startButton"));
        QCOMPARE(dismissals, 1);
        QVERIFY(harness.fixture.defaults().boolean(DefaultsKey::hasCompletedOnboarding));
        // After Start, the settings rows replace the Start button and the hint for holding the
        // shortcut shows.
        QVERIFY(shows(view, "settingsRows"));
        QVERIFY(!shows(view, "startButton"));
        QCOMPARE(child<QLabel>(view, "message")->text(), QStringLiteral("Hold Control+Alt to talk."));
    }

    void theCloseButtonPostsTheDismissNotification() {
        FakeCorePanelHarness harness;
        auto& view = harness.makeView();
        int dismissals = 0;
        QObject context;
        harness.fixture.notifications.addObserver(kDismissPanelNotification, &context,
                                                  [&dismissals] { ++dismissals; });
        click(child<QAbstractButton>(view, "closeButton"));
        QCOMPARE(dismissals, 1);
    }

    void everyTextShowsWholeAtThePanelsWidth_data() {
        QTest::addColumn<PanelState>("state");
        QTest::addColumn<bool>("screenRecording");
        // A default PanelState grants nothing; the flag adds a granted screen recording to states
        // without permissions.
        QTest::newRow("first launch") << PanelState() << false;
        QTest::newRow("screen recording granted") << PanelState() << true;
        QTest::newRow("revoked after onboarding") << PanelState(true, false, true) << true;
        QTest::newRow("sign-in form") << PanelState(true, true, false) << true;
        QTest::newRow("start button") << PanelState(false, true, true) << true;
        QTest::newRow("settings") << PanelState(true, true, true) << true;
    }
    void everyTextShowsWholeAtThePanelsWidth() {
        QFETCH(PanelState, state);
        QFETCH(bool, screenRecording);
        FakeCorePanelHarness harness(state);
        // When permissions count as granted, screen recording is granted too, whatever the row's
        // flag.
        harness.core.setScreenRecording(state.granted || screenRecording);
        auto& view = harness.makeView();
        // The view takes the panel's width and its fitting height and is shown, and posted events
        // are flushed so layout is done before measuring.
        view.resize(CompanionPanelView::kWidth, view.fittingHeight());
        view.show();
        QCoreApplication::sendPostedEvents();
        int checked = 0;
        for (auto* label : view.findChildren<QLabel*>()) {
            if (!label->isVisibleTo(&view) || label->text().isEmpty()) {
                continue;
            }
            // As wide as the label, in as many lines as it takes (one unless it wraps)...
            const int flags = int(label->alignment()) | (label->wordWrap() ? int(Qt::TextWordWrap) : 0);
            const int textWidth =
                label->fontMetrics()
                    .boundingRect(QRect(0, 0, label->contentsRect().width(), 10000), flags, label->text())
                    .width();
            // ...and as tall as those lines.
            const int textHeight = label->hasHeightForWidth() ? label->heightForWidth(label->width())
                                                              : label->sizeHint().height();
            QVERIFY2(textWidth <= label->contentsRect().width() && textHeight <= label->height(),
                     qPrintable(QStringLiteral("\"%1\" needs %2 x %3, has %4 x %5")
                                    .arg(label->text())
                                    .arg(textWidth)
                                    .arg(textHeight)
                                    .arg(label->contentsRect().width())
                                    .arg(label->height())));
            ++checked;
        }
        // At least four labels must have been measured, so a pass that skips everything fails.
        QVERIFY(checked >= 4);
        // The caption wraps only in the rows stage with screen recording granted, where the badge
        // shares its line.
        if (screenRecording && !state.granted) {
            // The caption takes two lines beside the badge.
            auto* caption = child<QLabel>(view, "caption");
            QCOMPARE(caption->text(), QStringLiteral("Only takes a screenshot when you use the hotkey"));
            QVERIFY(caption->height() >= 2 * caption->fontMetrics().lineSpacing());
        }
    }

    void theQuitSymbolIsAPowerSignOpenAtTheTop() {
        // Drawn large on the symbols' 16-unit grid: the ring's centre is (8, 8.5), its radius 5.5.
        constexpr int kSide = 160;
        // The image is 160 pixels for 16 units, so one unit is 10 pixels.
        constexpr double kUnit = kSide / 16.0;
        QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        drawPanelSymbol(painter, PanelSymbol::power, QRectF(0, 0, kSide, kSide), Qt::black);
        painter.end();
        // A pixel counts as inked above half alpha.
        const auto inked = [&image](double x, double y) {
            return qAlpha(image.pixel(int(x * kUnit), int(y * kUnit))) > 128;
        };
        // Angles run counter-clockwise from the right, with y flipped for the image: 90 degrees is
        // the top, and 0 degrees lands at (13.5, 8.5), pixel (135, 85).
        const auto onRing = [&inked](double degrees) {
            const double radians = qDegreesToRadians(degrees);
            return inked(8 + 5.5 * std::cos(radians), 8.5 - 5.5 * std::sin(radians));
        };
        // The stem comes down through the opening at the top...
        QVERIFY(inked(8, 2));
        QVERIFY(inked(8, 6));
        // ...which is empty on both sides of it, while the ring goes round everywhere else.
        for (const double degrees : {70.0, 110.0}) {
            QVERIFY2(!onRing(degrees), qPrintable(QString::number(degrees)));
        }
        for (const double degrees : {0.0, 30.0, 150.0, 180.0, 225.0, 270.0, 315.0}) {
            QVERIFY2(onRing(degrees), qPrintable(QString::number(degrees)));
        }
        // Below the centre, inside the ring, nothing is drawn, so the stem stops short of the
        // middle.
        QVERIFY(!inked(8, 11));
    }

    void anOnboardingStoredByTheCoreMovesThePanelOnAtItsNextChange() {
        FakeCorePanelHarness harness({false, true, true});
        auto& view = harness.makeView();
        // The flag is stored straight into the defaults, behind the core's back.
        harness.fixture.defaults().set(DefaultsKey::hasCompletedOnboarding, true);
        // The stage is computed from the stored flag at once, but the blocks shown still belong to
        // the Start stage.
        QCOMPARE(view.stage(), PanelStage::settingsRows);
        QVERIFY(shows(view, "startButton"));
        // Any change the core publishes, here the input mode, refreshes the view and moves it to
        // the settings rows.
        harness.core.setPromptInputMode(PromptInputMode::text);
        QVERIFY(!shows(view, "startButton"));
        QVERIFY(shows(view, "settingsRows"));
    }
};

int main(int argc, char** argv) {
    // The offscreen platform is set before the application exists so the tests need no display,
    // which is why main is written out instead of using QTEST_MAIN.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    CompanionPanelViewTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "CompanionPanelViewTests.moc"
