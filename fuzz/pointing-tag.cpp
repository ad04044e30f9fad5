// The pointing tag at the end of a reply, and the point it maps to: a reply without a tag
// comes back whole, and any coordinate lands on the display of the capture chosen for it.

#include "Companion/PointingTag.h"
#include "FuzzInput.h"

#include <cmath>

using namespace mirelo;

namespace {

CompanionScreenCapture display(bool isCursorScreen, QRectF frame, int width, int height) {
    CompanionScreenCapture capture;
    capture.isCursorScreen = isCursorScreen;
    capture.displayFrame = frame;
    capture.displayWidthInPoints = int(frame.width());
    capture.displayHeightInPoints = int(frame.height());
    capture.screenshotWidthInPixels = width;
    capture.screenshotHeightInPixels = height;
    return capture;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString reply = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const PointingParseResult parsed = parsePointingTag(reply);

    if (!parsed.coordinate && !parsed.elementLabel) {
        FUZZ_CHECK(parsed.spokenText == reply);
        FUZZ_CHECK(!parsed.screenNumber);
        return 0;
    }
    // The tag, at least "[POINT:1,2]" (digits other than 0-9 read as "none"), is no part of
    // what is spoken.
    FUZZ_CHECK(parsed.spokenText.size() + 11 <= reply.size());
    FUZZ_CHECK(parsed.spokenText == parsed.spokenText.trimmed());
    FUZZ_CHECK(!parsed.screenNumber || *parsed.screenNumber >= 0);
    if (!parsed.coordinate) {
        FUZZ_CHECK(parsed.elementLabel == QStringLiteral("none"));
        return 0;
    }
    FUZZ_CHECK(parsed.coordinate->x() >= 0 && parsed.coordinate->y() >= 0);

    const QList<CompanionScreenCapture> captures{
        display(false, QRectF(-1280, 56, 1280, 1024), 1280, 1024),
        display(true, QRectF(0, 0, 1440, 900), 1280, 800),
    };
    const auto target = selectScreenCapture(parsed.screenNumber, captures);
    FUZZ_CHECK(target.has_value());
    const QPointF point = globalScreenPoint(*parsed.coordinate, *target);
    const QRectF frame = target->displayFrame;
    FUZZ_CHECK(point.x() >= frame.left() && point.x() <= frame.right());
    FUZZ_CHECK(point.y() >= frame.top() && point.y() <= frame.bottom());
    return 0;
}
