#pragma once

// For the benchmarks that need the overlay as the program shows it: the X11 seams it uses,
// and companion dependencies that make the overlay and nothing else. Main thread; outlives
// the companion made with its dependencies.

#include "Companion/CompanionManager.h"
#include "Overlay/OverlayWindowManager.h"
#include "Platform/Linux/X11CompositingMonitor.h"
#include "Platform/Linux/X11PointerTracker.h"
#include "Platform/Linux/X11ScreenLayout.h"
#include "Platform/Linux/X11SpriteWindows.h"
#include "Platform/Linux/X11WindowBackground.h"
#include "Platform/Linux/X11WindowStacking.h"

#include <memory>

namespace mirelo {

struct OverlayOnlyPlatform {
    X11ScreenLayout screens;
    X11PointerTracker pointer;
    X11CompositingMonitor compositing;
    X11WindowStacking stacking;
    X11WindowBackground background;
    X11SpriteWindows spriteWindows;

    // The overlay the companion made last (it owns it).
    OverlayWindowManager* overlay = nullptr;

    std::unique_ptr<OverlayWindowManager> makeOverlayWindowManager() {
        auto made = std::make_unique<OverlayWindowManager>(screens, pointer, compositing, stacking, background,
                                                           spriteWindows);
        overlay = made.get();
        return made;
    }

    CompanionManagerDependencies dependencies() {
        CompanionManagerDependencies dependencies;
        dependencies.makeDictationManager = [] {
            return std::unique_ptr<DictationControl>();
        };
        dependencies.makeShortcutMonitor = [] {
            return std::unique_ptr<ShortcutMonitorControl>();
        };
        dependencies.makeOverlayWindowManager = [this] {
            return makeOverlayWindowManager();
        };
        return dependencies;
    }
};

} // namespace mirelo
