#pragma once

// One captured display, as the chat request and the pointing-tag mapping use it.

#include <QByteArray>
#include <QRectF>
#include <QString>

namespace mirelo {

struct CompanionScreenCapture {
    QByteArray imageData; // JPEG
    QString label;
    bool isCursorScreen = false;
    qint64 displayWidthInPoints = 0;
    qint64 displayHeightInPoints = 0;
    QRectF displayFrame; // global space: points, origin bottom-left of the primary screen, y up
    qint64 screenshotWidthInPixels = 0;
    qint64 screenshotHeightInPixels = 0;
};

} // namespace mirelo
