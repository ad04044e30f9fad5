#pragma once

// The pointing tag that ends a chat reply ("[POINT:x,y:label:screenN]" or "[POINT:none]"):
// parsing it, choosing the captured display it refers to, and turning its point, given in
// that screenshot's pixels, into a point of the program's global space (y upward).
// Plain functions; any thread.

#include "Clients/CompanionScreenCapture.h"

#include <QList>
#include <QPointF>
#include <QString>
#include <optional>

namespace mirelo {

struct PointingParseResult {
    // The reply without its tag.
    QString spokenText;
    // Screenshot pixels, origin at the top-left corner, y downward; none for the none form
    // or without a tag.
    std::optional<QPointF> coordinate;
    // "none" for the none form; none without a tag or when the tag has no label.
    std::optional<QString> elementLabel;
    // 1-based, counted as the image labels count.
    std::optional<qint64> screenNumber;
};

// Never fails: a reply without a tag comes back unchanged as spokenText.
PointingParseResult parsePointingTag(const QString& responseText);

// The capture at 1-based `screenNumber` when there is one, else the first capture of the
// display under the pointer, else none.
std::optional<CompanionScreenCapture> selectScreenCapture(std::optional<qint64> screenNumber,
                                                          const QList<CompanionScreenCapture>& captures);

// `coordinate` (screenshot pixels, clamped to the screenshot) as a global screen point on
// the display of `capture`.
QPointF globalScreenPoint(QPointF coordinate, const CompanionScreenCapture& capture);

} // namespace mirelo
