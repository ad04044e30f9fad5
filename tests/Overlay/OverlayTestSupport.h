#pragma once

// Fakes and helpers the overlay's tests share: a pointer the test moves, a compositing check
// the test answers, and a CompanionManager whose published state the test sets directly.

#include "Companion/CompanionManager.h"
#include "Platform/CompositingCheck.h"
#include "Platform/PointerTracker.h"
#include "Platform/ScreenLayout.h"
#include "Support/UserDefaults.h"
#include "Support/VirtualClock.h"

#include <QPointF>
#include <QRectF>
#include <QTemporaryDir>
#include <optional>

namespace mirelo::test {

// Reports motion, like the X11 tracker.
class FakePointerTracker final : public PointerTracker {
public:
    QPointF globalLocation() override { return m_location; }
    bool notifiesMotion() const override { return true; }
    void moveTo(QPointF globalLocation) {
        m_location = globalLocation;
        emit pointerMayHaveMoved();
    }

private:
    QPointF m_location;
};

class FakeScreenLayout final : public ScreenLayout {
public:
    QList<ScreenDescription> screens() const override {
        QList<ScreenDescription> result;
        for (const QRectF& frame : frames) {
            result.append({std::nullopt, frame, frame});
        }
        return result;
    }
    QPointF mouseLocation() const override { return {}; }
    QList<QRectF> frames;
};

class FakeCompositingCheck final : public CompositingCheck {
public:
    bool isCompositingManagerRunning() override { return running; }
    bool running = true;
};

// A private preferences store for the lifetime of the object.
class ScopedTestDefaults {
public:
    ScopedTestDefaults()
        : m_defaults(m_directory.filePath(QStringLiteral("defaults.conf"))) {
        UserDefaults::setStandard(&m_defaults);
    }
    ~ScopedTestDefaults() { UserDefaults::setStandard(nullptr); }
    ScopedTestDefaults(const ScopedTestDefaults&) = delete;
    ScopedTestDefaults& operator=(const ScopedTestDefaults&) = delete;

private:
    QTemporaryDir m_directory;
    UserDefaults m_defaults;
};

// The core without any of its collaborators: only its published state is used.
// The defaults come first, so the core reads its settings from the private store.
class DrivenCompanionManager final : private ScopedTestDefaults, public CompanionManager {
public:
    DrivenCompanionManager()
        : CompanionManager(dependencies()) {}

    using CompanionManager::setCurrentAudioPowerLevel;
    using CompanionManager::setOnboardingPromptOpacity;
    using CompanionManager::setOnboardingPromptText;
    using CompanionManager::setShowOnboardingPrompt;
    using CompanionManager::setTextModeDisplayText;
    using CompanionManager::setVoiceState;

    // As the turn publishes a pointing: the bubble text, then the location, then its display's frame.
    void publishPointing(QPointF location, QRectF displayFrame,
                         std::optional<QString> bubbleText = std::nullopt) {
        setDetectedElementBubbleText(bubbleText);
        setDetectedElementScreenLocation(location);
        setDetectedElementDisplayFrame(displayFrame);
    }
    void cancelPointing() { incrementCancelPointingTrigger(); }
    void startNewSession() { incrementNewSessionAnimationTrigger(); }
    void setMode(PromptInputMode mode) { setPromptInputMode(mode); }

private:
    static CompanionManagerDependencies dependencies() {
        CompanionManagerDependencies deps;
        deps.makeDictationManager = [] {
            return std::unique_ptr<DictationControl>();
        };
        deps.makeShortcutMonitor = [] {
            return std::unique_ptr<ShortcutMonitorControl>();
        };
        deps.makeOverlayWindowManager = [] {
            return std::unique_ptr<OverlayControl>();
        };
        return deps;
    }
};

// What the logic and rendering tests share: virtual time, the core and a pointer to move.
// Views made with it must go before it does.
struct VirtualCompanionEnvironment {
    ScopedVirtualClock clock;
    DrivenCompanionManager manager;
    FakePointerTracker pointer;
};

} // namespace mirelo::test
