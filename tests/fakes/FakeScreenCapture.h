#pragma once

// The capture of every display as the core calls it: returns the captures set here, fails
// with a chosen error, or waits until the test releases it (a wait cancelled by the
// calling task ends with CancellationError); counts the preparations. Main thread.

#include "Clients/CompanionScreenCapture.h"
#include "Support/PlatformError.h"
#include "Support/Task.h"

#include <QList>
#include <optional>

namespace mirelo::fakes {

class FakeScreenCapture {
public:
    Task<QList<CompanionScreenCapture>> captureAllScreensAsJPEG() {
        ++callCount;
        if (waits) {
            auto hold = [this](Resolver<void> resolver) {
                m_pending = resolver;
            };
            auto cancelled = [this] {
                ++cancelledCount;
            };
            co_await awaitCallback<void>(std::move(hold), std::move(cancelled));
        }
        if (failure) {
            throw *failure;
        }
        co_return captures;
    }

    void prepare() { ++preparationCount; }

    bool isWaiting() const { return m_pending && !m_pending->isSettled(); }
    void release() {
        if (m_pending) {
            m_pending->resolve();
        }
    }

    // One display of 1440 x 900 points at the global origin, shot at 1280 x 800.
    static CompanionScreenCapture cursorDisplay() {
        CompanionScreenCapture capture;
        capture.imageData = QByteArray::fromHex("ffd8ffe0") + QByteArray(64, 'c');
        capture.label = QStringLiteral("user's screen (cursor is here)");
        capture.isCursorScreen = true;
        capture.displayWidthInPoints = 1440;
        capture.displayHeightInPoints = 900;
        capture.displayFrame = QRectF(0, 0, 1440, 900);
        capture.screenshotWidthInPixels = 1280;
        capture.screenshotHeightInPixels = 800;
        return capture;
    }

    QList<CompanionScreenCapture> captures{cursorDisplay()};
    std::optional<PlatformError> failure;
    bool waits = false;
    int callCount = 0;
    int cancelledCount = 0;
    int preparationCount = 0;

private:
    std::optional<Resolver<void>> m_pending;
};

} // namespace mirelo::fakes
