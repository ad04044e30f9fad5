// CompanionPanelView: the permission rows, the Start button and the settings rows.

#include "Companion/CompanionDefaults.h"
#include "Companion/CompanionPanelState.h"
#include "Panel/CompanionPanelView.h"
#include "Panel/CompanionPanelViewParts.h"
#include "Panel/WindowPositionManager.h"
#include "Platform/MicrophoneAuthorization.h"
#include "Platform/PermissionChecks.h"
#include "Platform/PermissionRequests.h"
#include "Support/BoundedText.h"
#include "Support/UserDefaults.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace mirelo {

namespace {

// Model identifier that the Sonnet segment passes to setSelectedModel, and that updateSettingsRows
// compares with the core's selected model to mark that segment; both uses read this one constant,
// so they cannot drift apart.
const QString kSonnetModel = QStringLiteral("claude-sonnet-4-6");
// Used the same way for the Opus segment; a selected model equal to neither constant leaves both
// segments unmarked.
const QString kOpusModel = QStringLiteral("claude-opus-4-6");

// The room for a profile's title: on the row's button, beside the row's label inside the
// panel's width; in its menu, which may reach beyond the panel but no further than this.
constexpr int kProfileButtonTitleMaxWidth = 170;
// Both limits are pixel widths handed to elidedText; the menu's limit is applied to each item when
// the menu is rebuilt, so a title longer than 400 pixels still ends in an ellipsis there.
constexpr int kProfileMenuTitleMaxWidth = 400;

// A profile's title comes from the backend: bounded before it is measured, and cut with "…"
// where it does not fit.
QString shownProfileTitle(const QString& title, const QFont& font, int maxWidth) {
    // The bounding runs first, so a very long title is cut before the font measures it; elidedText
    // then drops characters from the right until what is left plus the ellipsis fits maxWidth, and
    // returns the title unchanged if it already fits.
    return QFontMetrics(font).elidedText(boundedText(title), Qt::ElideRight, maxWidth);
}

// The menu is drawn in the desktop's colours, so its check mark takes the menu's own text
// colour, and the highlighted text colour on the highlighted item, as a menu tints its symbols.
QIcon menuCheckmark(const QMenu& menu) {
    // The icon is square, 12 on each side; the same size is used for the highlighted pixmaps
    // below, so both marks line up.
    constexpr double kSize = 12;
    QIcon icon = panelSymbolIcon(PanelSymbol::checkmark, kSize, menu.palette().color(QPalette::Text));
    const QIcon highlighted =
        panelSymbolIcon(PanelSymbol::checkmark, kSize, menu.palette().color(QPalette::HighlightedText));
    // Pixmaps for device pixel ratios 1 and 2 are added under the Active mode, so standard and
    // double-density screens both find a highlighted mark; the Normal mode keeps the text-coloured
    // icon built above.
    for (const double ratio : {1.0, 2.0}) {
        icon.addPixmap(highlighted.pixmap(QSize(int(kSize), int(kSize)), ratio), QIcon::Active);
    }
    return icon;
}

QFont roundedCaptionFont() {
    // Starts from the panel's 10-point demi-bold font, the same size and weight the caption label
    // is created with.
    QFont font = panelFont(10, QFont::DemiBold);
    // The families are tried in order, so the first installed rounded face wins and the default
    // family is the last resort.
    font.setFamilies({QStringLiteral("Nunito"), QStringLiteral("Quicksand"), font.defaultFamily()});
    return font;
}

// Both states keep the same font, padding, shape and radius, so changing the selection only
// recolours a segment; it does not resize it or shift its neighbour.
PanelButtonLook pickerSegmentLabel(const QString& title, bool isSelected) {
    PanelButtonLook look;
    look.text = title;
    look.font = panelFont(11, QFont::Medium);
    look.textColor = isSelected ? PanelPalette::textPrimary() : PanelPalette::textTertiary();
    look.horizontalPadding = 10;
    look.verticalPadding = 5;
    look.shape = PanelButtonLook::Shape::roundedRect;
    look.cornerRadius = 5;
    look.fill = isSelected ? withOpacity(Qt::white, 0.1) : QColor(Qt::transparent);
    return look;
}

// A row of segments on a shared rounded box.
class SegmentBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath box;
        // The 0.5 pen is centred on the path, so pulling the rectangle in by 0.25 (half of 0.5) on
        // every side keeps the whole stroke inside the widget instead of clipping its outer half.
        box.addRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 6, 6);
        painter.fillPath(box, withOpacity(Qt::white, 0.06));
        painter.strokePath(box, QPen(PanelPalette::border(), 0.5));
    }
};

} // namespace

// Permission rows.

QWidget* CompanionPanelView::makePermissionsSection() {
    // The isGranted and isShown callbacks capture the core by reference and run on every
    // updatePermissionRows, so each row reads the live permission state rather than a value taken
    // here.
    const auto& core = m_core;
    // Each row sits behind a unique_ptr, so its address stays fixed while the vector grows; the
    // Grant handler in makePermissionRow captures the row by reference and depends on that.
    const auto add = [this](PermissionRow row) {
        m_permissionRows.push_back(std::make_unique<PermissionRow>(std::move(row)));
    };
    // The designated initializers have to follow PermissionRow's declaration order; fields left
    // out take their defaults, and an empty isShown means the row is always shown.
    add({.symbol = PanelSymbol::microphone,
         .title = QStringLiteral("Microphone"),
         .isGranted = [&core] { return core.hasMicrophonePermission(); },
         .grant = [this] { requestMicrophonePermission(); },
         .isShown = {}});
    // Only this row gets a Find App button. This row and Screen Recording need an X11 session:
    // when the permission checks return an explanation, that text takes the place of their
    // buttons.
    add({.symbol = PanelSymbol::raisedHand,
         .title = QStringLiteral("Accessibility"),
         .isGranted = [&core] { return core.hasAccessibilityPermission(); },
         .grant = [this] { requestAccessibilityPermission(); },
         .hasFindApp = true,
         .isShown = {},
         .needsX11Session = true});
    add({.symbol = PanelSymbol::screenRecording,
         .title = QStringLiteral("Screen Recording"),
         .isGranted = [&core] { return core.hasScreenRecordingPermission(); },
         .grant = [this] { requestScreenRecordingPermission(); },
         .isShown = {},
         .needsX11Session = true});
    // Its isShown returns the screen recording permission, so this row stays hidden until that is
    // granted, even while its own permission is missing.
    add({.symbol = PanelSymbol::eye,
         .title = QStringLiteral("Screen Content"),
         .isGranted = [&core] { return core.hasScreenContentPermission(); },
         .grant = [this] { requestScreenContentPermission(); },
         .isShown =
             [&core] {
                 return core.hasScreenRecordingPermission();
             }});

    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("permissionsSection"));
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* caption =
        makePanelLabel(QStringLiteral("PERMISSIONS"), 10, QFont::DemiBold, PanelPalette::textTertiary());
    caption->setFont(roundedCaptionFont());
    caption->setContentsMargins(0, 0, 0, 6);
    layout->addWidget(caption);
    // Rows are laid out in the order they were added, so the calls above fix their order on
    // screen.
    for (const auto& row : m_permissionRows) {
        layout->addWidget(makePermissionRow(*row));
    }
    return section;
}

QWidget* CompanionPanelView::makePermissionRow(PermissionRow& row) {
    // The row's widget and parts are stored back into the PermissionRow, and updatePermissionRows
    // later shows, hides and recolours them; nothing here sets their visibility.
    row.widget = new QWidget;
    row.widget->setObjectName(QStringLiteral("permissionRow.") + row.title);
    auto* layout = new QHBoxLayout(row.widget);
    layout->setContentsMargins(0, 6, 0, 6);
    layout->setSpacing(0);

    row.icon = new PanelSymbolView(row.symbol, 12, 16);
    row.icon->setObjectName(QStringLiteral("icon"));
    layout->addWidget(row.icon);
    layout->addSpacing(8);
    auto* title = makePanelLabel(row.title, 13, QFont::Medium, PanelPalette::textSecondary());
    // Only the Screen Recording row gets the two-line title column, and this is the one place
    // m_screenRecordingCaption is assigned; updatePermissionRows writes its text on every update,
    // so that row has to stay in the list.
    if (row.symbol == PanelSymbol::screenRecording) {
        m_screenRecordingCaption =
            makePanelLabel(QString(), 10, QFont::Normal, PanelPalette::textTertiary(), true);
        m_screenRecordingCaption->setObjectName(QStringLiteral("caption"));
        auto* column = new QVBoxLayout;
        column->setSpacing(1);
        column->addWidget(title);
        column->addWidget(m_screenRecordingCaption);
        // The caption takes the row's free width and wraps only beyond it.
        layout->addLayout(column, 1);
    } else {
        layout->addWidget(title);
        layout->addStretch(1);
    }

    row.grantedBadge = new QWidget;
    row.grantedBadge->setObjectName(QStringLiteral("grantedBadge"));
    auto* badge = new QHBoxLayout(row.grantedBadge);
    badge->setContentsMargins(0, 0, 0, 0);
    badge->setSpacing(4);
    // The green dot reuses PanelButton for its circle drawing; it ignores the mouse and drops the
    // button's cursor, so it behaves as plain decoration.
    auto* dot = new PanelButton([] {
        PanelButtonLook look;
        look.fixedSize = QSizeF(6, 6);
        look.shape = PanelButtonLook::Shape::circle;
        look.fill = PanelPalette::success();
        return look;
    }());
    dot->setAttribute(Qt::WA_TransparentForMouseEvents);
    dot->unsetCursor();
    badge->addWidget(dot);
    badge->addWidget(makePanelLabel(QStringLiteral("Granted"), 11, QFont::Medium, PanelPalette::success()));
    layout->addWidget(row.grantedBadge);

    // Rows that do not need the session leave unavailableLabel null, so updatePermissionRows
    // checks it before use; the label's text is filled in there.
    if (row.needsX11Session) {
        row.unavailableLabel = makePanelLabel(QString(), 11, QFont::Medium, PanelPalette::warning());
        row.unavailableLabel->setObjectName(QStringLiteral("unavailable"));
        layout->addWidget(row.unavailableLabel);
    }
    row.grantButton = new PanelButton(filledPillButtonLabel(QStringLiteral("Grant"), 10, 4));
    row.grantButton->setObjectName(QStringLiteral("grantButton"));
    // The handler runs the grant callback chosen for this row; the view is the connection's
    // context, so the handler is removed along with the view.
    connect(row.grantButton, &QAbstractButton::clicked, this, [&row] { row.grant(); });
    layout->addWidget(row.grantButton);
    // findAppButton stays null on every other row, and updatePermissionRows checks for that.
    if (row.hasFindApp) {
        layout->addSpacing(6);
        row.findAppButton = new PanelButton(outlinedPillButtonLabel(QStringLiteral("Find App"), 10, 4));
        row.findAppButton->setObjectName(QStringLiteral("findAppButton"));
        connect(row.findAppButton, &QAbstractButton::clicked, this,
                &CompanionPanelView::revealAppForAccessibilityPermission);
        layout->addWidget(row.findAppButton);
    }
    return row.widget;
}

void CompanionPanelView::updatePermissionRows() {
    // Read once per update and shared by every row; an empty explanation blocks no row.
    const QString unavailable = m_services.permissionChecks->unavailableExplanation();
    for (const auto& row : m_permissionRows) {
        const bool granted = row->isGranted();
        // A row is blocked only when it is ungranted, needs the session and an explanation is
        // present. Example: Accessibility ungranted with an explanation gives true, which hides
        // Grant and Find App and shows the text; Microphone ungranted gives false because it does
        // not need the session, so Grant shows.
        const bool cannotGrant = !granted && row->needsX11Session && !unavailable.isEmpty();
        // An empty isShown counts as shown; otherwise the callback decides on each update.
        row->widget->setVisible(!row->isShown || row->isShown());
        row->icon->setColor(granted ? PanelPalette::textTertiary() : PanelPalette::warning());
        row->grantedBadge->setVisible(granted);
        row->grantButton->setVisible(!granted && !cannotGrant);
        if (row->findAppButton) {
            row->findAppButton->setVisible(!granted && !cannotGrant);
        }
        if (row->unavailableLabel) {
            row->unavailableLabel->setText(unavailable);
            row->unavailableLabel->setVisible(cannotGrant);
        }
    }
    // Once screen recording is granted, the caption says when screenshots are taken; before that,
    // it tells the user to relaunch after granting.
    m_screenRecordingCaption->setText(m_core.hasScreenRecordingPermission()
                                          ? QStringLiteral("Only takes a screenshot when you use the hotkey")
                                          : QStringLiteral("Quit and reopen after granting"));
}

void CompanionPanelView::requestMicrophonePermission() {
    auto& authorization = *m_services.microphoneAuthorization;
    // The app can ask directly only while the status is undetermined; in any other status,
    // including denied, a click opens the microphone settings page instead.
    if (authorization.microphoneStatus() == AuthorizationStatus::notDetermined) {
        // The answer is the poll's to notice.
        m_microphoneRequestTask = authorization.requestMicrophoneAccess();
        return;
    }
    WindowPositionManager::openURLText(*m_services.workspace, kMicrophoneSettingsURL);
}

void CompanionPanelView::requestAccessibilityPermission() {
    if (m_services.permissionChecks->isAccessibilityTrusted()) {
        return;
    }
    // The flag lives only on this view. The first click in a run asks the system to prompt, and
    // every later click while still untrusted opens the Accessibility settings.
    if (m_hasPromptedForAccessibilityPermission) {
        WindowPositionManager::openAccessibilitySettings(*m_services.workspace);
        return;
    }
    m_hasPromptedForAccessibilityPermission = true;
    m_services.permissionRequests->promptForAccessibilityTrust();
}

void CompanionPanelView::revealAppForAccessibilityPermission() {
    // Reveals the app's own file and opens the Accessibility settings together, so the user can
    // add the app there by hand.
    WindowPositionManager::revealAppInFinder(*m_services.workspace, m_services.applicationFilePath);
    WindowPositionManager::openAccessibilitySettings(*m_services.workspace);
}

void CompanionPanelView::requestScreenRecordingPermission() {
    // When access already exists, the confirmation is recorded in the defaults and nothing is
    // requested.
    if (m_services.permissionChecks->hasScreenCaptureAccess()) {
        UserDefaults::standard().set(DefaultsKey::hasPreviouslyConfirmedScreenRecordingPermission, true);
        return;
    }
    // As with Accessibility, the first click requests access and later clicks open the settings;
    // the flag is kept per view and is not stored.
    if (m_hasRequestedScreenRecordingPermission) {
        WindowPositionManager::openScreenRecordingSettings(*m_services.workspace);
        return;
    }
    m_hasRequestedScreenRecordingPermission = true;
    m_services.permissionRequests->requestScreenCaptureAccess();
}

void CompanionPanelView::requestScreenContentPermission() {
    // One test capture at a time: the core clears the flag when its request ends.
    if (m_core.isRequestingScreenContent()) {
        return;
    }
    // The flag is raised before the request starts, so a second click arriving in the meantime
    // returns at the check above.
    m_core.setIsRequestingScreenContent(true);
    m_screenContentTask = m_core.requestScreenContentPermission();
}

// Start button.

QWidget* CompanionPanelView::makeStartButton() {
    PanelButtonLook look;
    look.text = QStringLiteral("Start");
    look.font = panelFont(14, QFont::DemiBold);
    look.textColor = PanelPalette::textOnAccent();
    look.verticalPadding = 10;
    look.fillsWidth = true;
    look.shape = PanelButtonLook::Shape::roundedRect;
    look.cornerRadius = 10;
    look.fill = PanelPalette::accent();
    auto* start = new PanelButton(look);
    start->setObjectName(QStringLiteral("startButton"));
    // The button only asks the core to start onboarding; any stage change that follows reaches the
    // panel through the core's signals and evaluateContent.
    connect(start, &QAbstractButton::clicked, this, [this] { m_core.startOnboarding(); });
    return start;
}

// Settings rows.

QWidget* CompanionPanelView::makeSettingsPickerRow(const QString& title,
                                                   const QList<PanelButton*>& segments) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 4, 16, 4);
    layout->addWidget(makePanelLabel(title, 13, QFont::Medium, PanelPalette::textSecondary()));
    // The stretch pushes the segment box to the row's right edge, away from the title.
    layout->addStretch(1);
    auto* box = new SegmentBox;
    auto* boxLayout = new QHBoxLayout(box);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    boxLayout->setSpacing(0);
    // Segments sit edge to edge with zero spacing, so the box's rounded outline frames them as one
    // control.
    for (auto* segment : segments) {
        boxLayout->addWidget(segment, 0, Qt::AlignVCenter);
    }
    layout->addWidget(box, 0, Qt::AlignVCenter);
    return row;
}

QWidget* CompanionPanelView::makeSettingsRows() {
    // Every segment starts with the unselected look; updateSettingsRows applies the selected look
    // from the core's state during evaluateContent.
    const auto segment = [this](const QString& title, std::function<void()> action) {
        auto* button = new PanelButton(pickerSegmentLabel(title, false));
        button->setObjectName(QStringLiteral("segment.") + title);
        connect(button, &QAbstractButton::clicked, this, std::move(action));
        return button;
    };
    m_sonnetSegment = segment(QStringLiteral("Sonnet"), [this] { m_core.setSelectedModel(kSonnetModel); });
    m_opusSegment = segment(QStringLiteral("Opus"), [this] { m_core.setSelectedModel(kOpusModel); });
    m_voiceSegment =
        segment(QStringLiteral("Voice"), [this] { m_core.setPromptInputMode(PromptInputMode::speaking); });
    m_textSegment =
        segment(QStringLiteral("Text"), [this] { m_core.setPromptInputMode(PromptInputMode::text); });

    // The gap and the profile row share one widget, so updateSettingsRows can hide both together
    // when there are no profiles, leaving no stray space.
    m_profileRowWithGap = verticalStack({makeFixedGap(4), makeAssistantProfileRow()}, 0);
    auto* block = verticalStack(
        {makeFixedGap(12), makeSettingsPickerRow(QStringLiteral("Model"), {m_sonnetSegment, m_opusSegment}),
         makeFixedGap(4), makeSettingsPickerRow(QStringLiteral("Input"), {m_voiceSegment, m_textSegment}),
         m_profileRowWithGap},
        0);
    block->setObjectName(QStringLiteral("settingsRows"));
    return block;
}

QWidget* CompanionPanelView::makeAssistantProfileRow() {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("assistantProfileRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 4, 16, 4);
    layout->addWidget(
        makePanelLabel(QStringLiteral("Tutorial"), 13, QFont::Medium, PanelPalette::textSecondary()));
    layout->addStretch(1);

    m_profileMenuButton = new PanelButton(PanelButtonLook{});
    m_profileMenuButton->setObjectName(QStringLiteral("assistantProfileMenuButton"));
    // The menu is the one control of the panel without the pointing hand.
    m_profileMenuButton->unsetCursor();
    m_profileMenu = new QMenu(this);
    m_profileMenu->setObjectName(QStringLiteral("assistantProfileMenu"));
    // The menu is rebuilt on every click, just before it opens, so it lists the core's current
    // profiles and marks the current selection; it opens at the button's bottom-left corner.
    connect(m_profileMenuButton, &QAbstractButton::clicked, this, [this] {
        rebuildAssistantProfileMenu();
        m_profileMenu->popup(m_profileMenuButton->mapToGlobal(QPoint(0, m_profileMenuButton->height())));
    });
    layout->addWidget(m_profileMenuButton);
    return row;
}

void CompanionPanelView::rebuildAssistantProfileMenu() {
    // Clearing first removes the items from the previous opening, so they never pile up.
    m_profileMenu->clear();
    const auto selectedId = m_core.selectedAssistantProfileId();
    const QIcon checkmark = menuCheckmark(*m_profileMenu);
    auto* none =
        m_profileMenu->addAction(QStringLiteral("None"), this, [this] { clearSelectedAssistantProfile(); });
    // With no selected id, None gets the check; a selected id that matches no listed profile
    // leaves every item unchecked.
    if (!selectedId) {
        none->setIcon(checkmark);
    }
    m_profileMenu->addSeparator();
    for (const auto& profile : m_core.availableAssistantProfiles()) {
        auto* item = m_profileMenu->addAction(
            shownProfileTitle(profile.title, m_profileMenu->font(), kProfileMenuTitleMaxWidth), this,
                                              [this, id = profile.id] { selectAssistantProfile(id); });
        // Each item also carries its profile id as data, which identifies it by profile rather
        // than by its shortened title.
        item->setData(profile.id);
        if (selectedId == profile.id) {
            item->setIcon(checkmark);
        }
    }
}

void CompanionPanelView::updateSettingsRows() {
    const QString model = m_core.selectedModel();
    // A selected model equal to neither constant leaves both segments unselected.
    m_sonnetSegment->setLook(pickerSegmentLabel(QStringLiteral("Sonnet"), model == kSonnetModel));
    m_opusSegment->setLook(pickerSegmentLabel(QStringLiteral("Opus"), model == kOpusModel));
    // Voice counts as selected for every mode other than text, so exactly one input segment is
    // marked.
    const bool text = m_core.promptInputMode() == PromptInputMode::text;
    m_voiceSegment->setLook(pickerSegmentLabel(QStringLiteral("Voice"), !text));
    m_textSegment->setLook(pickerSegmentLabel(QStringLiteral("Text"), text));

    // Hides the whole profile block, gap included, when the core lists no profiles.
    m_profileRowWithGap->setVisible(!m_core.availableAssistantProfiles().isEmpty());
    const auto selected = m_core.selectedAssistantProfile();
    PanelButtonLook look;
    look.font = panelFont(11, QFont::Medium);
    // The button shows the resolved profile's title, cut to 170 pixels in the button's own font;
    // with no resolved profile it reads None.
    look.text = selected ? shownProfileTitle(selected->title, look.font, kProfileButtonTitleMaxWidth)
                         : QStringLiteral("None");
    // The colour follows whether an id is set, and the text follows whether that id resolves to a
    // profile; the two are decided separately.
    look.textColor =
        m_core.selectedAssistantProfileId() ? PanelPalette::textPrimary() : PanelPalette::textTertiary();
    look.symbol = PanelSymbol::chevronUpDown;
    look.symbolSize = 9;
    look.symbolColor = PanelPalette::textTertiary();
    look.symbolTrailing = true;
    look.spacing = 4;
    look.horizontalPadding = 10;
    look.verticalPadding = 5;
    look.shape = PanelButtonLook::Shape::roundedRect;
    look.cornerRadius = 6;
    look.fill = withOpacity(Qt::white, 0.06);
    look.stroke = PanelPalette::border();
    look.strokeWidth = 0.5;
    m_profileMenuButton->setLook(look);
}

void CompanionPanelView::selectAssistantProfile(const QString& id) {
    // The core's selection is updated first, then the id is written to the defaults under the same
    // key that clearing removes.
    m_core.setSelectedAssistantProfileId(id);
    UserDefaults::standard().set(DefaultsKey::selectedAssistantProfileId, id);
}

void CompanionPanelView::clearSelectedAssistantProfile() {
    // The key is removed rather than storing an empty id, so the defaults hold no selection at
    // all.
    m_core.setSelectedAssistantProfileId(std::nullopt);
    UserDefaults::standard().remove(DefaultsKey::selectedAssistantProfileId);
}

} // namespace mirelo
