// Where the tray panel opens, as a table: icons at both top corners, in the middle, at the
// bottom (a tray at the lower edge), on the second monitor, a panel taller than the screen,
// with and without the room for the shadow; and beside a click on an icon whose place the tray
// does not say, for bars at each edge. All in the global space (y upward).

#include "Panel/PanelPlacement.h"

#include <QTest>

using namespace mirelo;

namespace {

const QMarginsF kShadow(20, 10, 20, 30);
const QSizeF kSize(320, 400);

// A 1920 x 1080 monitor at the origin and a 1280 x 1024 one to its right, top edges aligned
// (so the second one starts 56 points up). Each has a 24-point tray at its top or its bottom.
QList<ScreenDescription> screensWithTrays(bool atTop) {
    const QRectF first(0, 0, 1920, 1080);
    const QRectF second(1920, 56, 1280, 1024);
    const auto withoutTray = [atTop](const QRectF& frame) {
        return atTop ? frame.adjusted(0, 0, 0, -24) : frame.adjusted(0, 24, 0, 0);
    };
    return {ScreenDescription{1, first, withoutTray(first)},
            ScreenDescription{2, second, withoutTray(second)}};
}

} // namespace

class PanelPlacementTests : public QObject {
    Q_OBJECT

private slots:
    void thePanelOpensByTheIconInsideItsScreen_data() {
        QTest::addColumn<QRectF>("icon");
        QTest::addColumn<bool>("trayAtTop");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QMarginsF>("margins");
        QTest::addColumn<QRectF>("expected");
        // Centred, the content's top 4 below the icon (1056 - 4).
        QTest::newRow("top middle: centred below the icon")
            << QRectF(948, 1056, 24, 24) << true << kSize << kShadow << QRectF(800, 652, 320, 400);
        // Centred it would reach x 2062; the shadow's 20 points stay on the screen.
        QTest::newRow("top right corner")
            << QRectF(1890, 1056, 24, 24) << true << kSize << kShadow << QRectF(1580, 652, 320, 400);
        QTest::newRow("top right corner, no shadow room")
            << QRectF(1890, 1056, 24, 24) << true << kSize << QMarginsF() << QRectF(1596, 652, 320, 400);
        QTest::newRow("top left corner")
            << QRectF(6, 1056, 24, 24) << true << kSize << kShadow << QRectF(20, 652, 320, 400);
        // Above the icon: 4 over the tray (24 + 4), and 30 for the shadow below the content.
        QTest::newRow("bottom right corner: above the icon")
            << QRectF(1890, 0, 24, 24) << false << kSize << kShadow << QRectF(1580, 30, 320, 400);
        QTest::newRow("bottom middle, no shadow room: 4 above the icon")
            << QRectF(948, 0, 24, 24) << false << kSize << QMarginsF() << QRectF(800, 28, 320, 400);
        QTest::newRow("second monitor, top right corner")
            << QRectF(3170, 1056, 24, 24) << true << kSize << kShadow << QRectF(2860, 652, 320, 400);
        // The second monitor's bottom edge is at 56; its tray ends at 80.
        QTest::newRow("second monitor, bottom: above the icon")
            << QRectF(2548, 56, 24, 24) << false << kSize << kShadow << QRectF(2400, 86, 320, 400);
        QTest::newRow("icon hanging past the second monitor's right edge")
            << QRectF(3190, 1056, 24, 24) << true << kSize << kShadow << QRectF(2860, 652, 320, 400);
        // Taller than the work area: the top (header, close button) stays in view.
        QTest::newRow("taller than the screen keeps its top")
            << QRectF(948, 1056, 24, 24) << true << QSizeF(320, 1200) << kShadow
            << QRectF(800, 1052 - 1200, 320, 1200);
    }
    void thePanelOpensByTheIconInsideItsScreen() {
        QFETCH(QRectF, icon);
        QFETCH(bool, trayAtTop);
        QFETCH(QSizeF, size);
        QFETCH(QMarginsF, margins);
        QFETCH(QRectF, expected);
        QCOMPARE(panelFrameNearStatusItem(icon, size, screensWithTrays(trayAtTop), margins), expected);
    }

    void withoutScreensThePanelIsOnlyCentredBelowTheIcon() {
        QCOMPARE(panelFrameNearStatusItem(QRectF(1890, 1056, 24, 24), kSize, {}, kShadow),
                 QRectF(1742, 652, 320, 400));
    }

    // Clicks on icons of bars at each edge, the bar's strut outside the work area. The first
    // monitor's bar is 24 points at the top or the bottom; the left and right rows take a
    // 32-point bar on that edge of the first monitor.
    void aClickOnAnIconOfUnknownPlaceOpensThePanelBesideTheClick_data() {
        QTest::addColumn<QPointF>("click");
        QTest::addColumn<QString>("bar");
        QTest::addColumn<QMarginsF>("margins");
        QTest::addColumn<QRectF>("expected");
        // Below the bar: the click's 4 points would reach into it (1068 - 4), so the top is 4
        // below the work area (1056 - 4).
        QTest::newRow("top bar, middle") << QPointF(960, 1068) << "top" << kShadow << QRectF(800, 652, 320, 400);
        QTest::newRow("top bar, near the right end")
            << QPointF(1900, 1068) << "top" << kShadow << QRectF(1580, 652, 320, 400);
        QTest::newRow("bottom bar, middle: above it")
            << QPointF(960, 12) << "bottom" << QMarginsF() << QRectF(800, 28, 320, 400);
        QTest::newRow("bottom bar, the shadow's room below")
            << QPointF(960, 12) << "bottom" << kShadow << QRectF(800, 30, 320, 400);
        QTest::newRow("second monitor's top bar, the right end")
            << QPointF(3190, 1068) << "top" << kShadow << QRectF(2860, 652, 320, 400);
        QTest::newRow("second monitor's bottom bar") << QPointF(2500, 68) << "bottom" << QMarginsF()
                                                     << QRectF(2340, 84, 320, 400);
        // Centred on the click's height, right of a bar on the left edge.
        QTest::newRow("left bar") << QPointF(16, 500) << "left" << kShadow << QRectF(36, 300, 320, 400);
        QTest::newRow("right bar") << QPointF(1904, 500) << "right" << QMarginsF()
                                   << QRectF(1884 - 320, 300, 320, 400);
    }
    void aClickOnAnIconOfUnknownPlaceOpensThePanelBesideTheClick() {
        QFETCH(QPointF, click);
        QFETCH(QString, bar);
        QFETCH(QMarginsF, margins);
        QFETCH(QRectF, expected);
        auto screens = screensWithTrays(bar == QStringLiteral("top"));
        if (bar == QStringLiteral("left") || bar == QStringLiteral("right")) {
            screens[0].visibleFrame =
                bar == QStringLiteral("left") ? QRectF(32, 0, 1888, 1080) : QRectF(0, 0, 1888, 1080);
        }
        QCOMPARE(panelFrameAtClickPoint(click, kSize, screens, margins), expected);
    }

    void withoutTheIconThePanelOpensAtTheTopRightOfTheWorkArea_data() {
        QTest::addColumn<int>("screen");
        QTest::addColumn<QMarginsF>("margins");
        QTest::addColumn<QRectF>("expected");
        QTest::newRow("first, shadow room") << 0 << kShadow << QRectF(1580, 652, 320, 400);
        QTest::newRow("first, no shadow room") << 0 << QMarginsF() << QRectF(1596, 652, 320, 400);
        QTest::newRow("second, shadow room") << 1 << kShadow << QRectF(2860, 652, 320, 400);
    }
    void withoutTheIconThePanelOpensAtTheTopRightOfTheWorkArea() {
        QFETCH(int, screen);
        QFETCH(QMarginsF, margins);
        QFETCH(QRectF, expected);
        QCOMPARE(panelFrameAtTopRightOfWorkArea(screensWithTrays(true).at(screen), kSize, margins), expected);
    }
};

QTEST_APPLESS_MAIN(PanelPlacementTests)
#include "PanelPlacementTests.moc"
