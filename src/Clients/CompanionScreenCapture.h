#pragma once

// One captured display, as sent with a question and as the pointing-tag mapping needs it.
// A plain value; CompanionScreenCapturer makes them.

#include <QByteArray>
#include <QRectF>
#include <QString>

namespace mirelo {

struct CompanionScreenCapture {
    // JPEG, compression factor 0.8.
    QByteArray imageData;
    QString label;
    // The mouse location read at the start of the capture lies inside displayFrame.
    bool isCursorScreen = false;
    // displayFrame's size, truncated toward zero.
    qint64 displayWidthInPoints = 0;
    qint64 displayHeightInPoints = 0;
    // In the program's global space (points, y upward).
    QRectF displayFrame;
    // The size the image was requested at (long side 1280).
    qint64 screenshotWidthInPixels = 0;
    qint64 screenshotHeightInPixels = 0;
};

} // namespace mirelo
