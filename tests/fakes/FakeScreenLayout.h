#pragma once

// ScreenLayout for tests: set the screens and the pointer, change the screens; counts how
// often the pointer is read. Main thread.

#include "Platform/ScreenLayout.h"

namespace mirelo {

class FakeScreenLayout final : public ScreenLayout {
public:
    QList<ScreenDescription> screenList;
    QPointF pointer;
    mutable int mouseLocationReads = 0;

    QList<ScreenDescription> screens() const override { return screenList; }
    // Screens without a capture id whose visible frame is the whole frame.
    void setFrames(const QList<QRectF>& frames) {
        screenList.clear();
        for (const QRectF& frame : frames) {
            screenList.append({std::nullopt, frame, frame});
        }
    }
    // The screens as they are after a change, reported as a platform reports it.
    void changeFrames(const QList<QRectF>& frames) {
        setFrames(frames);
        emit screensChanged();
    }
    QPointF mouseLocation() const override {
        ++mouseLocationReads;
        return pointer;
    }
};

} // namespace mirelo
