#include "Companion/PointingTag.h"

#include <QTest>
#include <cmath>
#include <limits>

using namespace mirelo;

namespace {

// QTest columns cannot hold std::optional; NaN stands for "none" in these tables.
constexpr double none = std::numeric_limits<double>::quiet_NaN();

CompanionScreenCapture captureOf(QRectF frame, qint64 screenshotWidth, qint64 screenshotHeight,
                                 bool isCursorScreen = false, const QString& label = {}) {
    CompanionScreenCapture capture;
    capture.label = label;
    capture.isCursorScreen = isCursorScreen;
    capture.displayFrame = frame;
    capture.displayWidthInPoints = qint64(frame.width());
    capture.displayHeightInPoints = qint64(frame.height());
    capture.screenshotWidthInPixels = screenshotWidth;
    capture.screenshotHeightInPixels = screenshotHeight;
    return capture;
}

} // namespace

class PointingTagTests : public QObject {
    Q_OBJECT

private slots:
    void parsesTheTrailingTag_data() {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("spokenText");
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        QTest::addColumn<QString>("label"); // "<none>" for none
        QTest::addColumn<qint64>("screen"); // -1 for none

        const QString sentence = QStringLiteral("open the color inspector, top right.");
        // Spaces before the sentence are trimmed from the spoken text once a tag matches.
        QTest::newRow("label") << "  " + sentence + " [POINT:1100,42:color inspector]" << sentence << 1100.0
                               << 42.0 << "color inspector" << qint64(-1);
        QTest::newRow("label and screen") << "over there. [POINT:400,300:terminal:screen2]"
                                          << "over there." << 400.0 << 300.0 << "terminal" << qint64(2);
        // A "screen" part is taken as a screen number only after a label; alone it is the label
        // itself.
        QTest::newRow("screen suffix without label is the label")
            << "there [POINT:400,300:screen2]"
            << "there" << 400.0 << 300.0 << "screen2" << qint64(-1);
        QTest::newRow("colon between x and y, with spaces")
            << "here [POINT:12 : 34]"
            << "here" << 12.0 << 34.0 << "<none>" << qint64(-1);
        QTest::newRow("comma with spaces, no label") << "here [POINT:12 ,\t34]"
                                                     << "here" << 12.0 << 34.0 << "<none>" << qint64(-1);
        // The none form gives no coordinate but the label "none".
        QTest::newRow("none form") << "html is the skeleton.\n[POINT:none]"
                                   << "html is the skeleton." << none << none << "none" << qint64(-1);
        QTest::newRow("followed by a line break and spaces")
            << "look [POINT:5,6:save button]\n  \n"
            << "look" << 5.0 << 6.0 << "save button" << qint64(-1);
        QTest::newRow("label spaces and tabs trimmed") << "look [POINT:5,6:save button \t ]"
                                                       << "look" << 5.0 << 6.0 << "save button" << qint64(-1);
        // Only a tag at the end of the reply counts; the earlier one stays in the spoken text as
        // written.
        QTest::newRow("two tags, none form first: the last one counts")
            << "a [POINT:none] b [POINT:7,8:menu]"
            << "a [POINT:none] b" << 7.0 << 8.0 << "menu" << qint64(-1);
        // A screen number past the 64-bit range leaves the label in place and the screen number
        // absent.
        QTest::newRow("screen number too large for 64 bits") << "x [POINT:1,2:bar:screen9223372036854775808]"
                                                             << "x" << 1.0 << 2.0 << "bar" << qint64(-1);
        // Four hundred nines read as a double overflow to infinity rather than failing the match.
        QTest::newRow("x beyond double range reads as infinity")
            << "x [POINT:" + QString(400, QLatin1Char('9')) + ",2]"
            << "x" << qInf() << 2.0 << "<none>" << qint64(-1);
        // Matches as digits but does not read as a number: the none form's result.
        QTest::newRow("digits other than 0-9")
            << QStringLiteral("x [POINT:\u0661\u0662,34:bar]") << "x" << none << none << "none" << qint64(-1);
        // A tag with nothing before it leaves an empty spoken text.
        QTest::newRow("tag at the very start") << "[POINT:0,0:logo]"
                                               << "" << 0.0 << 0.0 << "logo" << qint64(-1);

        // No match: the reply comes back whole and untrimmed.
        const QStringList unmatched = {
            "  nothing to point at  ",
            "see [POINT:5,6:menu] then click",
            "see [POINT: 5,6:menu]",
            "see [POINT:5,6:]",
            "see [POINT:5,6:menu:other]",
            "see [POINT:5,6:menu:screen]",
            "see [POINT:5;6]",
            "see [point:5,6]",
        };
        for (const QString& reply : unmatched) {
            QTest::newRow(qPrintable("no match: " + reply))
                << reply << reply << none << none << "<none>" << qint64(-1);
        }
    }
    // A coordinate is expected exactly when the row's x is not NaN; an infinite x is compared as
    // such.
    void parsesTheTrailingTag() {
        QFETCH(QString, reply);
        QFETCH(QString, spokenText);
        QFETCH(double, x);
        QFETCH(double, y);
        QFETCH(QString, label);
        QFETCH(qint64, screen);

        const PointingParseResult result = parsePointingTag(reply);

        QCOMPARE(result.spokenText, spokenText);
        QCOMPARE(result.coordinate.has_value(), !std::isnan(x));
        if (result.coordinate) {
            QCOMPARE(result.coordinate->x(), x);
            QCOMPARE(result.coordinate->y(), y);
        }
        QCOMPARE(result.elementLabel.value_or(QStringLiteral("<none>")), label);
        QCOMPARE(result.screenNumber.value_or(-1), screen);
    }

    // The screen number counts captures from 1; a number out of range, zero, negative or absent
    // falls back to the first capture marked as the cursor's screen, and with no such capture
    // nothing is selected, even for an empty list.
    void selectsTheNamedCaptureOrTheCursorDisplay_data() {
        QTest::addColumn<QList<bool>>("cursorScreens");
        QTest::addColumn<qint64>("screenNumber"); // -1 for none
        QTest::addColumn<int>("selected");        // index, -1 for none

        QTest::newRow("screen 2 of two") << QList<bool>{true, false} << qint64(2) << 1;
        QTest::newRow("screen 1 of two") << QList<bool>{false, true} << qint64(1) << 0;
        QTest::newRow("screen 3 of two: cursor display") << QList<bool>{false, true} << qint64(3) << 1;
        QTest::newRow("screen 0: cursor display") << QList<bool>{false, true} << qint64(0) << 1;
        QTest::newRow("negative screen: cursor display") << QList<bool>{false, true} << qint64(-5) << 1;
        QTest::newRow("no screen number: cursor display") << QList<bool>{false, true} << qint64(-1) << 1;
        QTest::newRow("first of two cursor displays") << QList<bool>{true, true} << qint64(-1) << 0;
        QTest::newRow("no cursor display") << QList<bool>{false, false} << qint64(3) << -1;
        QTest::newRow("no captures") << QList<bool>{} << qint64(1) << -1;
    }
    // Each capture is labelled with its index, so the selected one can be identified by its label.
    void selectsTheNamedCaptureOrTheCursorDisplay() {
        QFETCH(QList<bool>, cursorScreens);
        QFETCH(qint64, screenNumber);
        QFETCH(int, selected);
        QList<CompanionScreenCapture> captures;
        for (qsizetype i = 0; i < cursorScreens.size(); ++i) {
            captures.append(captureOf({}, 1280, 720, cursorScreens[i], QString::number(i)));
        }

        const auto capture =
            selectScreenCapture(screenNumber == -1 ? std::nullopt : std::optional(screenNumber), captures);

        QCOMPARE(capture.has_value(), selected != -1);
        if (capture) {
            QCOMPARE(capture->label, QString::number(selected));
        }
    }

    // Each row maps with scale display points over screenshot pixels and y counted up from the
    // frame's bottom: for 1440 by 900 over 1280 by 800, pixel (640, 400) gives x 640 × 1.125 = 720
    // and y 900 − 400 × 1.125 = 450.
    void mapsScreenshotPixelsToGlobalPoints_data() {
        QTest::addColumn<QRectF>("frame");
        QTest::addColumn<QSize>("screenshot");
        QTest::addColumn<QPointF>("pixel");
        QTest::addColumn<QPointF>("global");

        const QRectF primary(0, 0, 1440, 900);
        QTest::newRow("centre") << primary << QSize(1280, 800) << QPointF(640, 400) << QPointF(720, 450);
        QTest::newRow("top-left corner") << primary << QSize(1280, 800) << QPointF(0, 0) << QPointF(0, 900);
        QTest::newRow("bottom-right corner")
            << primary << QSize(1280, 800) << QPointF(1280, 800) << QPointF(1440, 0);
        // Pixels past the screenshot's edge, infinity included, are held to the edge: an x of 1500
        // or infinity maps to the frame's right edge, 1440.
        QTest::newRow("x beyond the right edge")
            << primary << QSize(1280, 800) << QPointF(1500, 0) << QPointF(1440, 900);
        QTest::newRow("x at infinity")
            << primary << QSize(1280, 800) << QPointF(qInf(), 800) << QPointF(1440, 0);
        QTest::newRow("y beyond the bottom edge")
            << primary << QSize(1280, 800) << QPointF(0, 5000) << QPointF(0, 0);
        // A 1920 by 1080 display left of the primary one maps pixel (640, 360) at scale 1.5 to
        // −1920 + 960 = −960 and 1080 − 540 = 540.
        QTest::newRow("display left of the primary one")
            << QRectF(-1920, 0, 1920, 1080) << QSize(1280, 720) << QPointF(640, 360) << QPointF(-960, 540);
        // With 982 whole points over 831 pixels, the bottom pixel row gives 982 − 982 = 0 above
        // the frame's y, so exactly 1080 and not 1080.9.
        QTest::newRow("display above, frame not whole points")
            << QRectF(100, 1080, 1512.9, 982.9) << QSize(1280, 831) << QPointF(0, 831) << QPointF(100, 1080);
    }
    void mapsScreenshotPixelsToGlobalPoints() {
        QFETCH(QRectF, frame);
        QFETCH(QSize, screenshot);
        QFETCH(QPointF, pixel);
        QFETCH(QPointF, global);

        const QPointF mapped =
            globalScreenPoint(pixel, captureOf(frame, screenshot.width(), screenshot.height()));

        QCOMPARE(mapped, global);
    }

    // The scale is the whole-point display size over the screenshot size, not the frame's.
    void scalesByTheWholePointDisplaySize() {
        const CompanionScreenCapture capture = captureOf(QRectF(0, 0, 1512.9, 982.9), 1280, 831);
        const QPointF mapped = globalScreenPoint(QPointF(1280, 0), capture);
        QCOMPARE(mapped.x(), 1512.0);
        QCOMPARE(mapped.y(), 982.0);
    }
};

QTEST_GUILESS_MAIN(PointingTagTests)
#include "PointingTagTests.moc"
