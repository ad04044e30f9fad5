/*
 * Parses the tag that may end a chat reply with one regex compiled once, then picks the capture
 * the tag's screen number names and maps the tag's pixel point onto that display's frame.
 * parsePointingTag splits the reply into spoken text and tag fields. selectScreenCapture and
 * globalScreenPoint then take those fields together with the turn's captures.
 */
#include "Companion/PointingTag.h"

#include <QRegularExpression>
#include <algorithm>
#include <cstdlib>

namespace mirelo {

namespace {

// Groups: 1 x, 2 y, 3 label, 4 screen number. Unicode classes for \d and \s, as the
// model's replies are Unicode text.
const QRegularExpression& tagPattern() {
    // The `$` anchors the tag to the end of the reply, after optional whitespace. The separator
    // between x and y is a comma or a colon with optional spaces. The lazy label can't begin with
    // `]`, `:` or whitespace, which leaves `:screenN` for group 4. The none form matches with
    // every group left uncaptured.
    static const QRegularExpression pattern(
        QStringLiteral(
            R"re(\[POINT:(?:none|(\d+)(?:\s*[,:]\s*)(\d+)(?::([^\]:\s][^\]:]*?))?(?::screen(\d+))?)\]\s*$)re"),
        QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// Digits too many for a double read as infinity, which the mapping clamps to the edge;
// digits other than 0-9 do not read as a number.
std::optional<double> parseDigits(QStringView digits) {
    // Only ASCII digits pass. With Unicode properties, \d also matches digits of other scripts,
    // which toLatin1 and strtod would misread.
    const bool plainDigits = !digits.isEmpty() && std::all_of(digits.begin(), digits.end(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
    if (!plainDigits) {
        return std::nullopt;
    }
    // For example, "250" reads as 250.0, and an overflowing string reads as HUGE_VAL.
    return std::strtod(digits.toLatin1().constData(), nullptr);
}

QString trimmedOfSpacesAndTabs(const QString& text) {
    const auto isBlank = [](QChar c) {
        return c == QLatin1Char(' ') || c == QLatin1Char('\t');
    };
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Only spaces and tabs are trimmed, unlike QString::trimmed, which also strips newlines and
    // other whitespace.
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    return text.mid(begin, end - begin);
}

} // namespace

PointingParseResult parsePointingTag(const QString& responseText) {
    const QRegularExpression& pattern = tagPattern();
    // An invalid pattern is handled like a reply without a tag.
    if (!pattern.isValid()) {
        return {responseText, std::nullopt, std::nullopt, std::nullopt};
    }
    const QRegularExpressionMatch match = pattern.match(responseText);
    if (!match.hasMatch()) {
        return {responseText, std::nullopt, std::nullopt, std::nullopt};
    }
    PointingParseResult result;
    // For example, "Click Save. [POINT:100,200:Save:screen2]" gives spokenText "Click Save.",
    // coordinate (100,200), label "Save" and screen 2.
    result.spokenText = responseText.left(match.capturedStart()).trimmed();

    const std::optional<double> x = match.hasCaptured(1) ? parseDigits(match.capturedView(1)) : std::nullopt;
    const std::optional<double> y = match.hasCaptured(2) ? parseDigits(match.capturedView(2)) : std::nullopt;
    // In the none form, or with non-ASCII digits, there is no coordinate and the label is "none".
    // The screen number is never read then.
    if (!x || !y) {
        result.elementLabel = QStringLiteral("none");
        return result;
    }
    result.coordinate = QPointF(*x, *y);
    if (match.hasCaptured(3)) {
        result.elementLabel = trimmedOfSpacesAndTabs(match.captured(3));
    }
    if (match.hasCaptured(4) && !match.capturedView(4).isEmpty()) {
        bool fits = false;
        const qint64 number = match.capturedView(4).toLongLong(&fits, 10);
        // A number too large for qint64 leaves screenNumber empty, so selection falls back to the
        // cursor's screen.
        if (fits) {
            result.screenNumber = number;
        }
    }
    return result;
}

std::optional<CompanionScreenCapture> selectScreenCapture(std::optional<qint64> screenNumber,
                                                          const QList<CompanionScreenCapture>& captures) {
    // Screen numbers are 1-based, so 0, negatives and numbers past the list size fall through to
    // the cursor's capture.
    if (screenNumber && *screenNumber >= 1 && *screenNumber <= captures.size()) {
        return captures[qsizetype(*screenNumber - 1)];
    }
    const auto cursorCapture = std::find_if(captures.begin(), captures.end(),
                                            [](const CompanionScreenCapture& c) { return c.isCursorScreen; });
    if (cursorCapture != captures.end()) {
        return *cursorCapture;
    }
    return std::nullopt;
}

QPointF globalScreenPoint(QPointF coordinate, const CompanionScreenCapture& capture) {
    const double screenshotWidth = double(capture.screenshotWidthInPixels);
    const double screenshotHeight = double(capture.screenshotHeightInPixels);
    const double displayWidth = double(capture.displayWidthInPoints);
    const double displayHeight = double(capture.displayHeightInPoints);
    // Clamping also turns the infinity from an overlong digit string into the screenshot's edge.
    const double x = std::clamp(coordinate.x(), 0.0, screenshotWidth);
    const double y = std::clamp(coordinate.y(), 0.0, screenshotHeight);
    // Pixels scale to points per axis and y flips upward. For example, with a 2000×1000 px
    // screenshot of a 1000×500 pt display whose frame starts at (0,0), pixel (400,200) maps to x =
    // 0.5·400 = 200 and y = 500 − 0.5·200 = 400.
    return {capture.displayFrame.x() + (displayWidth / screenshotWidth) * x,
            capture.displayFrame.y() + (displayHeight - (displayHeight / screenshotHeight) * y)};
}

} // namespace mirelo
