/*
 * Keeps one overlay window per screen for a shared companion state, and moves them through their
 * lifecycle. showOverlay replaces any existing windows and brings new ones to front only while a
 * compositing manager runs. Screen and compositor signals rebuild the windows, or hide and re-show
 * them. fadeOutAndHideOverlay moves the current windows into a Fade that a 60 Hz clock timer dims,
 * and finishFade removes them and defers freeing the Fade. m_companion stays set only while an
 * overlay is shown; it lets a screen change rebuild that overlay.
 */
#include "Overlay/OverlayWindowManager.h"

#include "Overlay/AnimatedValue.h"
#include "Overlay/BlueCursorView.h"
#include "Overlay/OverlayWindow.h"
#include "Platform/CompositingMonitor.h"
#include "Platform/ScreenLayout.h"
#include "Platform/WindowBackground.h"
#include "Platform/WindowStacking.h"
#include "Support/Log.h"

#include <algorithm>

namespace mirelo {

namespace {
constexpr double kFadeFramesPerSecond = 60;
} // namespace

struct OverlayWindowManager::Fade {
    std::vector<std::unique_ptr<OverlayWindow>> windows;
    AnimatedValue alpha{1};
    TimerHandle timer;
};

OverlayWindowManager::OverlayWindowManager(ScreenLayout& screenLayout, PointerTracker& pointerTracker,
                                           CompositingMonitor& compositingMonitor,
                                           WindowStacking& windowStacking, WindowBackground& windowBackground,
                                           SpriteWindows& spriteWindows)
    : m_screenLayout(screenLayout)
    , m_pointerTracker(pointerTracker)
    , m_compositingMonitor(compositingMonitor)
    , m_windowStacking(windowStacking)
    , m_windowBackground(windowBackground)
    , m_spriteWindows(spriteWindows) {
    m_compositingChanges =
        QObject::connect(&m_compositingMonitor, &CompositingMonitor::compositingManagerRunningChanged,
                         [this](bool running) { followCompositing(running); });
    m_screenChanges =
        QObject::connect(&m_screenLayout, &ScreenLayout::screensChanged, [this] { followScreens(); });
}

OverlayWindowManager::~OverlayWindowManager() {
    // Disconnecting first keeps the lambdas that capture this from running while the manager is
    // torn down.
    QObject::disconnect(m_compositingChanges);
    QObject::disconnect(m_screenChanges);
    if (!m_overlayWindows.empty()) {
        m_windowStacking.keepOnTop({});
    }
}

void OverlayWindowManager::showOverlay(CompanionOverlayState& companion) {
    QList<QRectF> frames;
    for (const auto& screen : m_screenLayout.screens()) {
        frames.append(screen.frame);
    }
    showOverlay(frames, companion);
}

void OverlayWindowManager::showOverlay(const QList<QRectF>& screenFrames, CompanionOverlayState& companion) {
    // Removes any windows from an earlier call and clears m_companion, which is set again on the
    // next line.
    hideOverlay();
    m_companion = &companion;
    const bool hadShownOverlayBefore = m_hasShownOverlayBefore;
    m_hasShownOverlayBefore = true;

    for (const QRectF& screenFrame : screenFrames) {
        auto window = std::make_unique<OverlayWindow>(screenFrame);
        // The window draws nothing, so nothing of the program would clear where the
        // companion's window inside it moves away from.
        m_windowBackground.clearUncoveredToTransparent(quintptr(window->winId()));
        // Only the first overlay this manager ever shows tells its views that this is the first
        // appearance.
        window->setContentView(std::make_unique<BlueCursorView>(screenFrame, !hadShownOverlayBefore,
                                                                companion, m_pointerTracker),
                               &m_spriteWindows);
        // The companion runs even where it cannot be seen, so a pointing still ends and
        // clears the core's location.
        window->contentView()->handleAppear();
        m_overlayWindows.push_back(std::move(window));
    }
    // Without a compositor the windows exist with running companions but stay hidden.
    showWindowsIfTheyCanBeSeen();
}

void OverlayWindowManager::showWindowsIfTheyCanBeSeen() {
    if (m_overlayWindows.empty()) {
        return;
    }
    if (!m_compositingMonitor.isCompositingManagerRunning()) {
        noteHiddenForWantOfACompositor();
        return;
    }
    QList<quintptr> shown;
    for (auto& window : m_overlayWindows) {
        window->orderFront();
        shown.append(quintptr(window->winId()));
    }
    // Only windows that were actually brought to front are kept on top.
    m_windowStacking.keepOnTop(shown);
}

void OverlayWindowManager::noteHiddenForWantOfACompositor() {
    if (!m_hasLoggedMissingCompositor) {
        m_hasLoggedMissingCompositor = true;
        // Logged once for the manager's lifetime, however often the overlay is hidden.
        logLine(QStringLiteral("⚠️ No compositing manager is running: the cursor overlay stays hidden"));
    }
}

void OverlayWindowManager::followCompositing(bool running) {
    if (running) {
        // Unseen, a companion may have missed where the pointer went (a warp makes no motion):
        // it shows beside the pointer, not where it was left.
        for (auto& window : m_overlayWindows) {
            window->contentView()->jumpToPointer();
        }
        showWindowsIfTheyCanBeSeen();
        return;
    }
    if (!m_overlayWindows.empty()) {
        m_windowStacking.keepOnTop({});
        noteHiddenForWantOfACompositor();
    }
    for (auto& window : m_overlayWindows) {
        // The windows keep their views, so showing them again on a later compositor start needs no
        // rebuild.
        window->hide();
    }
    while (!m_fades.empty()) {
        // Each finishFade removes its fade from m_fades, so the loop ends.
        finishFade(m_fades.front().get());
    }
}

void OverlayWindowManager::followScreens() {
    if (m_companion == nullptr) {
        // Screen changes are ignored unless an overlay is shown; after hideOverlay or a fade
        // starts, m_companion is null.
        return;
    }
    CompanionOverlayState& companion = *m_companion;
    showOverlay(companion);
    // The new companions only follow pointings published after them; one under way is handed
    // to the screen that holds its display now. With that display gone nobody would end it,
    // and the companion would stay hidden everywhere until the core cleared it.
    if (!companion.detectedElementScreenLocation()) {
        return;
    }
    bool taken = false;
    for (auto& window : m_overlayWindows) {
        // The call comes before || so that every view gets the chance to take the pointing, not
        // only those before the first success.
        taken = window->contentView()->pointAtPublishedLocation() || taken;
    }
    if (!taken) {
        // No remaining screen holds the pointing's display, so it is cleared here.
        companion.clearDetectedElementLocation();
    }
}

void OverlayWindowManager::removeWindow(OverlayWindow& window) {
    window.hide();
    window.removeContentView();
}

void OverlayWindowManager::hideOverlay() {
    if (!m_overlayWindows.empty()) {
        m_windowStacking.keepOnTop({});
    }
    for (auto& window : m_overlayWindows) {
        removeWindow(*window);
    }
    m_overlayWindows.clear();
    m_companion = nullptr;
}

void OverlayWindowManager::fadeOutAndHideOverlay(double durationSeconds) {
    if (!m_overlayWindows.empty()) {
        m_windowStacking.keepOnTop({});
    }
    auto fade = std::make_unique<Fade>();
    // The fade now owns the windows, so the manager has no shown windows and a screen change will
    // not rebuild them.
    fade->windows = std::move(m_overlayWindows);
    m_overlayWindows.clear();
    m_companion = nullptr;
    // The raw pointer stays valid while m_fades owns the Fade; finishFade cancels the timer before
    // it lets the Fade go.
    Fade* raw = fade.get();
    const double start = Clock::current().now();
    // Several fades may run at once, each with its own start time and timer.
    raw->alpha.animateTo(0, EaseCurve::easeIn(durationSeconds), start);
    m_fades.push_back(std::move(fade));
    raw->timer = Clock::current().scheduleRepeating(1.0 / kFadeFramesPerSecond, [this, raw] {
        const double now = Clock::current().now();
        const double alpha = raw->alpha.valueAt(now);
        for (auto& window : raw->windows) {
            window->setWindowOpacity(alpha);
        }
        if (!raw->alpha.isAnimating(now)) {
            finishFade(raw);
        }
    });
}

void OverlayWindowManager::finishFade(Fade* fade) {
    fade->timer.cancel();
    for (auto& window : fade->windows) {
        removeWindow(*window);
    }
    // Destroyed later: this runs inside the fade's own timer.
    auto found =
        std::find_if(m_fades.begin(), m_fades.end(), [fade](const auto& f) { return f.get() == fade; });
    if (found != m_fades.end()) {
        auto finished = std::shared_ptr<Fade>(std::move(*found));
        m_fades.erase(found);
        // The empty callback holds the last reference, so the Fade and the timer running this code
        // are freed after the current tick returns.
        Clock::current().runAfter(0, nullptr, [finished] {});
    }
}

QList<OverlayWindow*> OverlayWindowManager::overlayWindows() const {
    // Returns non-owning pointers to the shown windows only; windows that are fading are left out.
    QList<OverlayWindow*> windows;
    for (const auto& window : m_overlayWindows) {
        windows.append(window.get());
    }
    return windows;
}

int OverlayWindowManager::fadingWindowCount() const {
    int count = 0;
    for (const auto& fade : m_fades) {
        count += static_cast<int>(fade->windows.size());
    }
    return count;
}

} // namespace mirelo
