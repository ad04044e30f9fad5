// CompanionPanelView: the sign-in form.

#include "Companion/CompanionPanelState.h"
#include "Panel/CompanionPanelView.h"
#include "Panel/CompanionPanelViewParts.h"
#include "Support/Graphemes.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>
#include <QWindow>

namespace mirelo {

namespace {

// Shown as the authentication error when no visible window can host the Google sign-in sheet.
const QString kNoWindowForGoogleSignIn =
    QStringLiteral("Keep this panel open and try Google sign-in again — Mirelo needs this window to show the "
                   "Google sign-in sheet.");
// Counted in graphemes by canSubmitFirebaseEmailPasswordForm; it is the same minimum the password
// placeholder states.
constexpr int kMinimumPasswordLength = 6;

// The box both fields sit in.
class FieldBox : public QWidget {
public:
    // The 12 by 8 margins keep the field's text clear of the box's rounded corners.
    explicit FieldBox(QLineEdit* field) {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(12, 8, 12, 8);
        layout->addWidget(field);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath box;
        // Same inset as the settings segment box: the 0.5 pen is centred on the path, so pulling
        // the rectangle in by 0.25 keeps the stroke inside the widget.
        box.addRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 8, 8);
        painter.fillPath(box, withOpacity(Qt::white, 0.08));
        painter.strokePath(box, QPen(PanelPalette::border(), 0.5));
    }
};

QLineEdit* makeField(const QString& placeholder) {
    auto* field = new QLineEdit;
    field->setPlaceholderText(placeholder);
    field->setFrame(false);
    field->setFont(panelFont(13));
    QPalette palette = field->palette();
    // A transparent base lets the FieldBox fill show through the field.
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, PanelPalette::textPrimary());
    palette.setColor(QPalette::PlaceholderText, withOpacity(PanelPalette::textPrimary(), 0.35));
    field->setPalette(palette);
    // Turns off the platform focus ring, which would otherwise be drawn around the frameless field
    // inside its box.
    field->setAttribute(Qt::WA_MacShowFocusRect, false);
    return field;
}

PanelButtonLook firebaseEmailPasswordButtonLabel(const QString& title, bool isEnabled) {
    PanelButtonLook look;
    look.text = title;
    look.font = panelFont(13, QFont::DemiBold);
    look.textColor = PanelPalette::textOnAccent();
    look.verticalPadding = 10;
    look.fillsWidth = true;
    look.shape = PanelButtonLook::Shape::roundedRect;
    look.cornerRadius = 10;
    // A disabled button keeps its size and text and only fades the accent to 40% opacity.
    look.fill = isEnabled ? PanelPalette::accent() : withOpacity(PanelPalette::accent(), 0.4);
    return look;
}

PanelButtonLook continueWithGoogleButtonLabel(bool isInProgress) {
    PanelButtonLook look;
    look.symbol = PanelSymbol::googleCircle;
    look.symbolSize = 16;
    look.symbolColor = PanelPalette::textOnAccent();
    look.text = QStringLiteral("Continue with Google");
    look.font = panelFont(13, QFont::DemiBold);
    look.textColor = PanelPalette::textOnAccent();
    look.spacing = 8;
    look.verticalPadding = 10;
    look.fillsWidth = true;
    look.shape = PanelButtonLook::Shape::roundedRect;
    look.cornerRadius = 10;
    // While an attempt runs, the button takes the faded accent; otherwise it has a faint white
    // fill.
    look.fill = isInProgress ? withOpacity(PanelPalette::accent(), 0.4) : withOpacity(Qt::white, 0.14);
    look.stroke = PanelPalette::border();
    look.strokeWidth = 0.5;
    return look;
}

PanelButtonLook cancelSignInButtonLabel() {
    PanelButtonLook look;
    look.text = QStringLiteral("Cancel");
    look.font = panelFont(11, QFont::Medium);
    look.textColor = PanelPalette::textTertiary();
    look.horizontalPadding = 8;
    look.verticalPadding = 2;
    return look;
}

} // namespace

QWidget* CompanionPanelView::makeFirebaseLoginSection() {
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("signInForm"));
    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    layout->addWidget(makePanelLabel(QStringLiteral("Log in with Firebase"), 11, QFont::DemiBold,
                                     PanelPalette::textTertiary()));

    // Built with the idle look; updateFirebaseLoginSection swaps in the in-progress look and
    // disables the button while an attempt runs.
    m_googleButton = new PanelButton(continueWithGoogleButtonLabel(false));
    m_googleButton->setObjectName(QStringLiteral("googleButton"));
    connect(m_googleButton, &QAbstractButton::clicked, this, &CompanionPanelView::startGoogleSignIn);
    layout->addWidget(m_googleButton);

    auto* divider =
        makePanelLabel(QStringLiteral("or use email"), 10, QFont::Medium, PanelPalette::textTertiary());
    divider->setAlignment(Qt::AlignCenter);
    divider->setContentsMargins(0, 2, 0, 0);
    layout->addWidget(divider);

    m_emailField = makeField(QStringLiteral("Email"));
    m_emailField->setObjectName(QStringLiteral("emailField"));
    layout->addWidget(new FieldBox(m_emailField));
    m_passwordField = makeField(QStringLiteral("Password (at least 6 characters)"));
    m_passwordField->setObjectName(QStringLiteral("passwordField"));
    m_passwordField->setEchoMode(QLineEdit::Password);
    layout->addWidget(new FieldBox(m_passwordField));
    // Return in either field submits nothing: only the buttons start an attempt.
    connect(m_emailField, &QLineEdit::textChanged, this, &CompanionPanelView::evaluateContent);
    // Each keystroke in either field re-evaluates the whole view, which is how the buttons become
    // enabled once the form passes canSubmitFirebaseEmailPasswordForm.
    connect(m_passwordField, &QLineEdit::textChanged, this, &CompanionPanelView::evaluateContent);

    m_authErrorLabel =
        makePanelLabel(QString(), 11, QFont::Medium, QColor::fromRgbF(0.9f, 0.4f, 0.4f, 1.0f), true);
    m_authErrorLabel->setObjectName(QStringLiteral("authError"));
    layout->addWidget(m_authErrorLabel);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    // Both email buttons start with the disabled look; updateFirebaseLoginSection sets their real
    // state.
    m_logInButton = new PanelButton(firebaseEmailPasswordButtonLabel(QStringLiteral("Log in"), false));
    m_logInButton->setObjectName(QStringLiteral("logInButton"));
    connect(m_logInButton, &QAbstractButton::clicked, this, [this] {
        // The fields are read when the task body runs after the click, not when the button is
        // built.
        startFirebaseEmailPasswordAuthTask(
            [this] { return m_core.signInWithEmail(m_emailField->text(), m_passwordField->text()); });
    });
    m_createAccountButton =
        new PanelButton(firebaseEmailPasswordButtonLabel(QStringLiteral("Create account"), false));
    m_createAccountButton->setObjectName(QStringLiteral("createAccountButton"));
    connect(m_createAccountButton, &QAbstractButton::clicked, this, [this] {
        startFirebaseEmailPasswordAuthTask(
            [this] { return m_core.createAccountWithEmail(m_emailField->text(), m_passwordField->text()); });
    });
    buttons->addWidget(m_logInButton, 1);
    buttons->addWidget(m_createAccountButton, 1);
    layout->addLayout(buttons);

    m_authSpinner = new PanelSpinner;
    m_authSpinner->setObjectName(QStringLiteral("authSpinner"));
    layout->addWidget(m_authSpinner, 0, Qt::AlignHCenter);

    // While the browser has Google's page, or the identity service has not answered, the
    // attempt can be ended from here.
    m_cancelSignInButton = new PanelButton(cancelSignInButtonLabel());
    m_cancelSignInButton->setObjectName(QStringLiteral("cancelSignInButton"));
    connect(m_cancelSignInButton, &QAbstractButton::clicked, this,
            [this] { m_isGoogleSignInAttempt ? m_core.cancelGoogleSignIn() : m_core.cancelEmailSignIn(); });
    layout->addWidget(m_cancelSignInButton, 0, Qt::AlignHCenter);
    return form;
}

bool CompanionPanelView::canSubmitFirebaseEmailPasswordForm() const {
    // Example: an e-mail of spaces only is empty once trimmed, so submission stays off, and a
    // five-grapheme password is one short of the minimum. The password is counted with
    // graphemeCount rather than length(), which counts UTF-16 units.
    return !m_emailField->text().trimmed().isEmpty() &&
           graphemeCount(m_passwordField->text()) >= kMinimumPasswordLength;
}

void CompanionPanelView::updateFirebaseLoginSection() {
    const bool inProgress = m_core.isFirebaseAuthenticationInProgress();
    m_googleButton->setLook(continueWithGoogleButtonLabel(inProgress));
    m_googleButton->setEnabled(!inProgress);

    // The label is visible only while the core holds a message; with none, its text is reset to
    // empty.
    const auto error = m_core.firebaseAuthenticationErrorMessage();
    m_authErrorLabel->setVisible(error.has_value());
    m_authErrorLabel->setText(error.value_or(QString()));

    // Submitting needs a valid form and no attempt in progress, so a second attempt cannot start
    // from here while one is running.
    const bool canSubmit = canSubmitFirebaseEmailPasswordForm() && !inProgress;
    m_logInButton->setLook(firebaseEmailPasswordButtonLabel(QStringLiteral("Log in"), canSubmit));
    m_logInButton->setEnabled(canSubmit);
    m_createAccountButton->setLook(
        firebaseEmailPasswordButtonLabel(QStringLiteral("Create account"), canSubmit));
    m_createAccountButton->setEnabled(canSubmit);
    // The spinner and Cancel show only while the core reports an attempt in progress.
    m_authSpinner->setVisible(inProgress);
    m_cancelSignInButton->setVisible(inProgress);
}

void CompanionPanelView::startFirebaseEmailPasswordAuthTask(std::function<Task<void>()> body) {
    // Any earlier attempt's task is cancelled before the new one replaces it.
    m_firebaseEmailPasswordAuthTask.cancel();
    // Reset to email before the body runs; the Google body sets it back to true inside body().
    m_isGoogleSignInAttempt = false;
    m_firebaseEmailPasswordAuthTask = body();
}

void CompanionPanelView::startGoogleSignIn() {
    // The panel's window is raised and activated first, so it is the most likely active window to
    // present the sheet.
    window()->raise();
    window()->activateWindow();
    QWidget* presentingWindow = QApplication::activeWindow();
    if (presentingWindow == nullptr) {
        // Fallback when no window is active: the first visible top-level widget in the list.
        for (auto* candidate : QApplication::topLevelWidgets()) {
            if (candidate->isVisible() && candidate->isWindow()) {
                presentingWindow = candidate;
                break;
            }
        }
    }
    if (presentingWindow == nullptr) {
        // With no window, the earlier task is cancelled and the error is shown in the form instead
        // of starting an attempt.
        m_firebaseEmailPasswordAuthTask.cancel();
        m_core.setFirebaseAuthenticationErrorMessage(kNoWindowForGoogleSignIn);
        return;
    }
    startFirebaseEmailPasswordAuthTask([this, presentingWindow] {
        // Set before the core publishes the attempt, so that Cancel shows with the spinner.
        m_isGoogleSignInAttempt = true;
        return m_core.signInWithGoogleUsingPresentingWindow(presentingWindow->windowHandle());
    });
}

} // namespace mirelo
