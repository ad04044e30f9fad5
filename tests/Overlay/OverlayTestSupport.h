#pragma once

// Fakes and helpers the overlay's tests share: a pointer the test moves, a compositing check
// the test answers, and a CompanionManager whose published state the test sets directly.

#include "Companion/CompanionManager.h"
#include "CompanionFixture.h"
#include "Platform/CompositingCheck.h"
#include "Platform/PointerTracker.h"
#include "Platform/WindowStacking.h"
#include "fakes/FakeScreenLayout.h"

#include <QPointF>
#include <QRectF>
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

class FakeCompositingCheck final : public CompositingCheck {
public:
    bool isCompositingManagerRunning() override { return running; }
    bool running = true;
};

// Records what the manager asks to keep on top.
class FakeWindowStacking final : public WindowStacking {
public:
    void keepOnTop(const QList<quintptr>& windows) override { requests.append(windows); }
    QList<QList<quintptr>> requests;
};

// The core built from fakes; only its published state is used, set directly here.
class DrivenCompanionManager final : public CompanionManager {
public:
    explicit DrivenCompanionManager(CompanionManagerDependencies dependencies)
        : CompanionManager(std::move(dependencies)) {}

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
    void setMode(PromptInputMode mode) { setPromptInputMode(mode); }
};

// What the logic and rendering tests share: virtual time and settings of the fixture, the
// core and a pointer to move. Views made with it must go before it does.
struct VirtualCompanionEnvironment {
    testing::CompanionFixture fixture;
    DrivenCompanionManager manager{fixture.dependencies()};
    FakePointerTracker pointer;
};

} // namespace mirelo::test
