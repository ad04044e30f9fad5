/*
 * Builds the companion panel as one fixed-width column: a header, a message, four stage blocks and
 * a footer, with the stage blocks made by makeSettingsRows, makePermissionsSection,
 * makeFirebaseLoginSection and makeStartButton. The constructor connects every parameterless
 * signal of CompanionPanelState to evaluateContent. evaluateContent picks the single stage to show
 * from the core's permissions and sign-in and from the stored onboarding flag. It then refreshes
 * every section in turn and emits contentEvaluated. fittingHeight measures the column at the fixed
 * width after clearing cached layout sizes, and the helpers inset, verticalStack and the pill
 * looks are shared with the other view code.
 */
#include "Panel/CompanionPanelView.h"

#include "Companion/CompanionDefaults.h"
#include "Companion/CompanionPanelState.h"
#include "Panel/CompanionPanelViewParts.h"
#include "Support/NotificationCenter.h"
#include "Support/UserDefaults.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaMethod>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace mirelo {

namespace {

const QString kLogInToGetStarted = QStringLiteral("Log in to get started.");
const QString kHoldToTalk = QStringLiteral("Hold Control+Alt to talk.");
const QString kPressToType = QStringLiteral("Press Control+Alt to type.");
const QString kAllSet = QStringLiteral("You're all set. Hit Start to meet Mirelo.");
const QString kLogInPillToolTip = QStringLiteral("Focus the email field to sign in with Firebase.");
// Pixel cap for the account label; updateFooter elides longer labels in the middle to this width
// and puts the full label in the tooltip.
constexpr double kAccountLabelMaxWidth = 140;

} // namespace

// Wraps content in a zero-spacing box with the given margins; the panel uses it to indent sections
// 16 from its sides.
QWidget* inset(QWidget* content, int left, int top, int right, int bottom) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(left, top, right, bottom);
    layout->setSpacing(0);
    layout->addWidget(content);
    return box;
}

// Stacks the widgets top to bottom with zero margins. Passing makeFixedGap widgets as items lets a
// block carry its own leading space, so hiding the block also hides its gap.
QWidget* verticalStack(const QList<QWidget*>& items, int spacing) {
    auto* stack = new QWidget;
    auto* layout = new QVBoxLayout(stack);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (auto* item : items) {
        layout->addWidget(item);
    }
    return stack;
}

namespace {

PanelButtonLook footerLinkLabel(PanelSymbol symbol, const QString& text) {
    PanelButtonLook look;
    look.symbol = symbol;
    look.symbolSize = 11;
    look.symbolColor = PanelPalette::textTertiary();
    look.text = text;
    look.font = panelFont(12, QFont::Medium);
    look.textColor = PanelPalette::textTertiary();
    look.spacing = 2;
    return look;
}

} // namespace

PanelButtonLook filledPillButtonLabel(const QString& title, double horizontalPadding,
                                      double verticalPadding) {
    PanelButtonLook look;
    look.text = title;
    look.font = panelFont(11, QFont::DemiBold);
    look.textColor = PanelPalette::textOnAccent();
    look.horizontalPadding = horizontalPadding;
    look.verticalPadding = verticalPadding;
    look.shape = PanelButtonLook::Shape::capsule;
    look.fill = PanelPalette::accent();
    return look;
}

PanelButtonLook outlinedPillButtonLabel(const QString& title, double horizontalPadding,
                                        double verticalPadding) {
    // Starts from the filled pill so font, padding and shape match, then swaps the fill for a
    // transparent one with a thin border.
    PanelButtonLook look = filledPillButtonLabel(title, horizontalPadding, verticalPadding);
    look.textColor = PanelPalette::textSecondary();
    look.fill = Qt::transparent;
    look.stroke = PanelPalette::border();
    look.strokeWidth = 0.8;
    return look;
}

CompanionPanelView::CompanionPanelView(CompanionPanelState& core, CompanionPanelServices services,
                                       QWidget* parent)
    : QWidget(parent)
    , m_core(core)
    , m_services(std::move(services)) {
    // The translucent background, together with the rounded fill in paintEvent, gives the panel
    // its rounded corners.
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedWidth(kWidth);
    m_content = new QVBoxLayout(this);
    m_content->setContentsMargins(0, 0, 0, 0);
    m_content->setSpacing(0);

    m_content->addWidget(makeHeader());
    m_content->addWidget(inset(makePanelDivider(), 16, 0, 16, 0));
    m_content->addWidget(inset(makeMessageSection(), 16, 16, 16, 0));

    m_settingsBlock = makeSettingsRows();
    m_content->addWidget(m_settingsBlock);

    // Each stage block carries its 16-point gap inside it, so only the visible block adds space.
    m_permissionsBlock = verticalStack({makeFixedGap(16), inset(makePermissionsSection(), 16, 0, 16, 0)}, 0);
    m_content->addWidget(m_permissionsBlock);

    m_signInBlock = verticalStack({makeFixedGap(16), inset(makeFirebaseLoginSection(), 16, 0, 16, 0)}, 0);
    m_content->addWidget(m_signInBlock);

    m_startBlock = verticalStack({makeFixedGap(16), inset(makeStartButton(), 16, 0, 16, 0)}, 0);
    m_content->addWidget(m_startBlock);

    m_content->addWidget(makeFixedGap(12));
    m_content->addWidget(inset(makePanelDivider(), 16, 0, 16, 0));
    m_content->addWidget(makeFooter());

    // Every change the core publishes (its own and those of the state the overlay sees too)
    // makes the view evaluate its content again.
    const QMetaObject& meta = CompanionPanelState::staticMetaObject;
    const QMetaMethod evaluate = metaObject()->method(metaObject()->indexOfSlot("evaluateContent()"));
    // Iteration starts past QObject's own methods, so QObject's signals are not connected;
    // parameterless signals declared in CompanionPanelState, and in any class between it and
    // QObject, all are.
    for (int index = QObject::staticMetaObject.methodCount(); index < meta.methodCount(); ++index) {
        const QMetaMethod method = meta.method(index);
        if (method.methodType() == QMetaMethod::Signal && method.parameterCount() == 0) {
            connect(&m_core, method, this, evaluate);
        }
    }
    // A password left in the form after a sign-out would let anyone at the desktop sign the
    // same user back in with one click; the e-mail stays, to save typing it again.
    connect(&m_core, &CompanionPanelState::isFirebaseSignedInChanged, this, [this] {
        if (!m_core.isFirebaseSignedIn()) {
            m_passwordField->clear();
        }
    });
    // Runs once here, so every section has its state before the first signal arrives.
    evaluateContent();
}

CompanionPanelView::~CompanionPanelView() = default;

bool CompanionPanelView::isOnboarded() const {
    return UserDefaults::standard().boolean(DefaultsKey::hasCompletedOnboarding);
}

PanelStage CompanionPanelView::stage() const {
    // Stages are checked in a fixed order: permissions, then sign-in, then onboarding. Example:
    // all granted and signed out gives the sign-in form whatever the onboarding flag is; all
    // granted, signed in and not onboarded gives the Start button.
    if (!m_core.allPermissionsGranted()) {
        return PanelStage::permissionRows;
    }
    if (!m_core.isFirebaseSignedIn()) {
        return PanelStage::signInForm;
    }
    return isOnboarded() ? PanelStage::settingsRows : PanelStage::startButton;
}

QString CompanionPanelView::headerStatusText() const {
    // The order differs from stage(): an unfinished onboarding reads Setup even when signed in, so
    // the header says Setup while the Start button shows.
    if (!isOnboarded() || !m_core.allPermissionsGranted()) {
        return QStringLiteral("Setup");
    }
    if (!m_core.isFirebaseSignedIn()) {
        return QStringLiteral("Sign in");
    }
    // Only when the overlay is visible does the voice state choose the word.
    if (!m_core.isOverlayVisible()) {
        return QStringLiteral("Ready");
    }
    switch (m_core.voiceState()) {
    case CompanionVoiceState::idle:
        return QStringLiteral("Active");
    case CompanionVoiceState::listening:
        return QStringLiteral("Listening");
    case CompanionVoiceState::processing:
        return QStringLiteral("Processing");
    case CompanionVoiceState::responding:
        return QStringLiteral("Responding");
    }
    // Reached only for a voice state outside the listed cases, giving an empty word.
    return {};
}

QColor CompanionPanelView::statusIndicatorColor() const {
    if (!m_core.isOverlayVisible()) {
        return PanelPalette::textTertiary();
    }
    // Grey while the overlay is hidden, green while it is idle, and blue in any other voice state.
    return m_core.voiceState() == CompanionVoiceState::idle ? PanelPalette::success()
                                                            : PanelPalette::statusBlue();
}

QString CompanionPanelView::messageText() const {
    const bool granted = m_core.allPermissionsGranted();
    const bool signedIn = m_core.isFirebaseSignedIn();
    const bool onboarded = isOnboarded();
    // Cases in order: granted but signed out asks the user to log in, whatever the onboarding
    // flag; onboarded and granted, which by now means signed in, shows the hotkey for the input
    // mode; any missing permission returns empty, so updateMessage shows a longer block instead;
    // granted, signed in and not onboarded gives the all-set text.
    if (granted && !signedIn) {
        return kLogInToGetStarted;
    }
    if (onboarded && granted) {
        return m_core.promptInputMode() == PromptInputMode::text ? kPressToType : kHoldToTalk;
    }
    if (!granted) {
        // The welcome introduction or the revoked-permissions notice: several texts.
        return {};
    }
    return kAllSet;
}

void CompanionPanelView::evaluateContent() {
    const PanelStage current = stage();
    // stage() returns one value, so exactly one of the four blocks is visible after these calls.
    m_settingsBlock->setVisible(current == PanelStage::settingsRows);
    m_permissionsBlock->setVisible(current == PanelStage::permissionRows);
    m_signInBlock->setVisible(current == PanelStage::signInForm);
    m_startBlock->setVisible(current == PanelStage::startButton);
    updateHeader();
    updateMessage();
    updateSettingsRows();
    updatePermissionRows();
    updateFirebaseLoginSection();
    updateFooter();
    // Emitted after every section has been updated, so listeners see the content already in its
    // new state.
    emit contentEvaluated();
}

int CompanionPanelView::fittingHeight() const {
    ensurePolished();
    // Cached sizes are dropped first, for the reason given in forgetMeasuredSizes.
    forgetMeasuredSizes();
    m_content->activate();
    // Wrapping labels make the height depend on the width, so when the layout supports it, the
    // height is asked for at the fixed kWidth.
    const int height = m_content->hasHeightForWidth() ? m_content->totalHeightForWidth(kWidth)
                                                      : m_content->totalSizeHint().height();
    // The result is never less than the layout's minimum height.
    return std::max(height, m_content->totalMinimumSize().height());
}

void CompanionPanelView::forgetMeasuredSizes() const {
    // Layouts keep the sizes they measured. Qt drops them for a change inside a nested
    // widget through layout requests it posts to visible widgets only, so a panel changed
    // while hidden (every stage before its first showing) would be measured with the sizes of
    // rows it no longer shows, and shrink at its next change.
    for (auto* widget : findChildren<QWidget*>()) {
        widget->updateGeometry();
    }
    for (auto* layout : findChildren<QLayout*>()) {
        layout->invalidate();
    }
}

void CompanionPanelView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath background;
    background.addRoundedRect(QRectF(rect()), 12, 12);
    // Only the rounded shape is filled; with the translucent background set in the constructor,
    // the corners outside it stay clear.
    painter.fillPath(background, PanelPalette::background());
}

// Header.

QWidget* CompanionPanelView::makeHeader() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 14, 16, 14);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    m_statusDot = new StatusDot;
    m_statusDot->setObjectName(QStringLiteral("statusDot"));
    // The dot's glow extends past the 8-point circle; only the circle takes room.
    titleRow->addWidget(m_statusDot);
    // Cancels the glow's extra width, so the title sits 8 from the circle itself. Example: a
    // 14-wide hint gives (14-8)/2 = 3, so the spacing is 5; a 13-wide hint gives 2 after integer
    // division, so the spacing is 6.
    titleRow->setSpacing(8 - (m_statusDot->sizeHint().width() - 8) / 2);
    auto* title = makePanelLabel(QStringLiteral("Mirelo"), 14, QFont::DemiBold, PanelPalette::textPrimary());
    titleRow->addWidget(title);
    row->addLayout(titleRow);
    row->addStretch(1);

    m_statusWord = makePanelLabel(QString(), 12, QFont::Medium, PanelPalette::textTertiary());
    m_statusWord->setObjectName(QStringLiteral("statusWord"));
    row->addWidget(m_statusWord);

    PanelButtonLook pill;
    pill.text = QStringLiteral("Log in");
    pill.font = panelFont(11, QFont::DemiBold);
    pill.textColor = PanelPalette::accent();
    pill.horizontalPadding = 8;
    pill.verticalPadding = 4;
    pill.shape = PanelButtonLook::Shape::capsule;
    pill.stroke = withOpacity(PanelPalette::accent(), 0.5);
    pill.strokeWidth = 1;
    m_logInPill = new PanelButton(pill);
    m_logInPill->setObjectName(QStringLiteral("logInPill"));
    m_logInPill->setToolTip(kLogInPillToolTip);
    connect(m_logInPill, &QAbstractButton::clicked, this, &CompanionPanelView::focusEmailField);
    row->addWidget(m_logInPill);

    PanelButtonLook close;
    close.symbol = PanelSymbol::xmark;
    close.symbolSize = 10;
    close.symbolWeight = 1.3;
    close.symbolColor = PanelPalette::textTertiary();
    close.fixedSize = QSizeF(20, 20);
    close.shape = PanelButtonLook::Shape::circle;
    close.fill = withOpacity(Qt::white, 0.08);
    auto* closeButton = new PanelButton(close);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    connect(closeButton, &QAbstractButton::clicked, this, &CompanionPanelView::dismissPanel);
    row->addWidget(closeButton);
    return header;
}

void CompanionPanelView::updateHeader() {
    m_statusDot->setColor(statusIndicatorColor());
    m_statusWord->setText(headerStatusText());
    // The pill shows in the same case that selects the sign-in form: all permissions granted and
    // signed out.
    m_logInPill->setVisible(m_core.allPermissionsGranted() && !m_core.isFirebaseSignedIn());
}

void CompanionPanelView::focusEmailField() {
    // The window is activated first, so the focus given to the field takes effect in an active
    // window.
    window()->activateWindow();
    m_emailField->setFocus(Qt::OtherFocusReason);
}

void CompanionPanelView::dismissPanel() {
    // The view only posts the notification; hiding the panel is left to whoever observes it.
    m_services.notificationCenter->post(kDismissPanelNotification);
}

void CompanionPanelView::quitApp() {
    // Not quit(): that first closes every window, and one window refusing (as the companion's,
    // a window inside an overlay window, always does) cancels the whole quit.
    QCoreApplication::exit(0);
}

// Message.

QWidget* CompanionPanelView::makeMessageSection() {
    m_shortMessageLabel = makePanelLabel(QString(), 12, QFont::Medium, PanelPalette::textSecondary(), true);
    // Holds the result of messageText; updateMessage sets it on every evaluation.
    m_shortMessageLabel->setObjectName(QStringLiteral("message"));
    m_shortMessage = verticalStack({m_shortMessageLabel}, 4);

    m_welcomeIntroduction = verticalStack(
        {makePanelLabel(QStringLiteral("Hi, I'm Mirelo."), 12, QFont::Bold, PanelPalette::textSecondary()),
         makePanelLabel(
             QStringLiteral("A side project I made for fun to help me learn stuff as I use my computer."), 11,
             QFont::Normal, PanelPalette::textTertiary(), true),
         makePanelLabel(
             QStringLiteral("Nothing runs in the background. Mirelo will only take a screenshot when "
                            "you press the hot key. So, you can give that permission in peace. If "
                            "you are still sus, eh, I can't do much there champ."),
             11, QFont::Normal, QColor::fromRgbF(0.9f, 0.4f, 0.4f, 1.0f), true)},
        6);
    m_welcomeIntroduction->setObjectName(QStringLiteral("welcomeIntroduction"));

    m_permissionsRevokedMessage = verticalStack(
        {makePanelLabel(QStringLiteral("Permissions needed"), 12, QFont::Bold, PanelPalette::textSecondary()),
         makePanelLabel(
             QStringLiteral("Some permissions were revoked. Grant all four below to keep using Mirelo."), 11,
             QFont::Normal, PanelPalette::textTertiary(), true)},
        6);
    m_permissionsRevokedMessage->setObjectName(QStringLiteral("permissionsRevokedMessage"));

    return verticalStack({m_shortMessage, m_welcomeIntroduction, m_permissionsRevokedMessage}, 0);
}

void CompanionPanelView::updateMessage() {
    const bool granted = m_core.allPermissionsGranted();
    const QString text = messageText();
    m_shortMessageLabel->setText(text);
    // An empty message hides its whole stack, so it takes no space.
    m_shortMessage->setVisible(!text.isEmpty());
    // Both notices appear only while a permission is missing; the onboarding flag picks the
    // welcome for a first setup and the revoked notice after that.
    m_welcomeIntroduction->setVisible(!granted && !isOnboarded());
    m_permissionsRevokedMessage->setVisible(!granted && isOnboarded());
}

// Footer.

QWidget* CompanionPanelView::makeFooter() {
    auto* footer = new QWidget;
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(16, 12, 16, 12);

    auto* quit = new PanelButton(footerLinkLabel(PanelSymbol::power, QStringLiteral("Quit")));
    quit->setObjectName(QStringLiteral("quitLink"));
    connect(quit, &QAbstractButton::clicked, this, &CompanionPanelView::quitApp);
    row->addWidget(quit);
    row->addStretch(1);

    auto* logOut = new PanelButton(footerLinkLabel(PanelSymbol::logOut, QStringLiteral("Log out")));
    logOut->setObjectName(QStringLiteral("logOutLink"));
    // Sign-out goes to the core; once the core signals the change, the password field is cleared
    // and the stage is evaluated again.
    connect(logOut, &QAbstractButton::clicked, this, [this] { m_core.signOut(); });
    m_accountLabel =
        makePanelLabel(QString(), 10, QFont::Normal, withOpacity(PanelPalette::textTertiary(), 0.5));
    m_accountLabel->setObjectName(QStringLiteral("accountLabel"));
    // The cap keeps a long account name from widening the footer column; updateFooter elides to
    // the same width.
    m_accountLabel->setMaximumWidth(int(kAccountLabelMaxWidth));
    m_accountLabel->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
    m_signedInAccountFooter = new QWidget;
    auto* account = new QVBoxLayout(m_signedInAccountFooter);
    account->setContentsMargins(0, 0, 0, 0);
    account->setSpacing(2);
    account->addWidget(logOut, 0, Qt::AlignTrailing);
    account->addWidget(m_accountLabel, 0, Qt::AlignTrailing);
    row->addWidget(m_signedInAccountFooter);
    return footer;
}

void CompanionPanelView::updateFooter() {
    // The Log out block shows only while signed in; the label inside it also needs a display label
    // from the core.
    m_signedInAccountFooter->setVisible(m_core.isFirebaseSignedIn());
    const auto label = m_core.firebaseSignedInUserDisplayLabel();
    m_accountLabel->setVisible(label.has_value());
    if (label) {
        m_accountLabel->setToolTip(*label);
        // Middle elision keeps the start and the end of the label, and the tooltip set just above
        // holds it whole.
        m_accountLabel->setText(
            m_accountLabel->fontMetrics().elidedText(*label, Qt::ElideMiddle, int(kAccountLabelMaxWidth)));
    }
}

} // namespace mirelo
