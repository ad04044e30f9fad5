/*
 * Inert implementations of the dictation, shortcut monitor, overlay, text panel and permission
 * interfaces, so core tests can build a manager without real platform parts. Methods either do
 * nothing, return fixed idle or granted values, or bump a public counter that the test reads back.
 */
#pragma once

// Inert stand-ins for the parts the core owns (dictation, shortcut monitor, overlay,
// typed-question panel) and for the permission checks, with counters to inspect.
// For core tests that do not drive these parts. Main thread.

#include "Companion/DictationControl.h"
#include "Companion/OverlayControl.h"
#include "Companion/ShortcutMonitorControl.h"
#include "Companion/TextInputPanelControl.h"
#include "Platform/PermissionChecks.h"

namespace mirelo::fakes {

// Never reports recording, finalizing or preparing, and reports zero power; starting a shortcut
// session completes at once without calling either draft callback.
class IdleDictation final : public DictationControl {
public:
    bool isRecordingFromKeyboardShortcut() const override { return false; }
    bool isFinalizingTranscript() const override { return false; }
    bool isPreparingToRecord() const override { return false; }
    double currentAudioPowerLevel() const override { return 0; }
    Task<void> startKeyboardShortcutSession(QString, DraftCallback, DraftCallback) override { co_return; }
    void stopDictation(DovanDictationStartSource) override {}
    void cancelCurrentDictation(bool) override {}
};

// Counts start and stop calls so a test can check that the monitor was toggled.
class QuietShortcutMonitor final : public ShortcutMonitorControl {
public:
    void start() override { ++startCount; }
    void stop() override { ++stopCount; }
    int startCount = 0;
    int stopCount = 0;
};

class RecordingOverlay final : public OverlayControl {
public:
    void showOverlay(CompanionManager&) override { ++showCount; }
    void hideOverlay() override { ++hideCount; }
    // A fade-out counts as a hide, so hideCount totals both ways of hiding.
    void fadeOutAndHideOverlay(double) override { ++hideCount; }
    // shownBefore just holds whatever was last set, starting false.
    bool hasShownOverlayBefore() const override { return shownBefore; }
    void setHasShownOverlayBefore(bool shown) override { shownBefore = shown; }
    int showCount = 0;
    int hideCount = 0;
    bool shownBefore = false;
};

class RecordingTextInputPanel final : public TextInputPanelControl {
public:
    void showPanel() override { ++showCount; }
    int showCount = 0;
};

// Every check passes, so core tests never take the missing-permission paths.
class GrantedPermissions final : public PermissionChecks {
public:
    bool isAccessibilityTrusted() override { return true; }
    bool hasScreenCaptureAccess() override { return true; }
    AuthorizationStatus microphoneAuthorizationStatus() override { return AuthorizationStatus::authorized; }
};

} // namespace mirelo::fakes
