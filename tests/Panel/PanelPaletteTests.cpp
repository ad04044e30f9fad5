// The palette's hex parser and named colours, and the tray icon's drawing.

#include "Panel/PanelPalette.h"
#include "Panel/StatusBarIcon.h"

#include <QGuiApplication>
#include <QTest>

using namespace mirelo;

class PanelPaletteTests : public QObject {
    Q_OBJECT

private slots:
    void hexTextsReadAsOpaqueColours_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("with hash") << "#101211" << QColor(16, 18, 17);
        QTest::newRow("without hash") << "101211" << QColor(16, 18, 17);
        QTest::newRow("white space and a line break") << "  #101211\n" << QColor(16, 18, 17);
        QTest::newRow("lower case") << "#60a5fa" << QColor(96, 165, 250);
        QTest::newRow("every hash removed") << "##60#a5fa" << QColor(96, 165, 250);
        QTest::newRow("empty") << "" << QColor(0, 0, 0);
        QTest::newRow("letters beyond F") << "#zz1234" << QColor(0, 0, 0);
        QTest::newRow("digits then junk") << "#12zz" << QColor(0, 0, 0x12);
        QTest::newRow("an alpha pair is ignored") << "#80101211" << QColor(16, 18, 17);
        QTest::newRow("three digits are a plain number") << "#abc" << QColor(0, 0x0a, 0xbc);
    }
    void hexTextsReadAsOpaqueColours() {
        QFETCH(QString, text);
        QFETCH(QColor, expected);
        const QColor color = colorFromHex(text);
        QCOMPARE(color.toRgb().rgba(), expected.rgba());
        QCOMPARE(color.alphaF(), 1.0f);
        QCOMPARE(color.spec(), QColor::Rgb);
    }

    void theNamedColoursHoldTheirValues_data() {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("background") << PanelPalette::background() << QColor(16, 18, 17);
        QTest::newRow("border") << PanelPalette::border() << QColor(55, 59, 57);
        QTest::newRow("textPrimary") << PanelPalette::textPrimary() << QColor(236, 238, 237);
        QTest::newRow("textSecondary") << PanelPalette::textSecondary() << QColor(173, 181, 178);
        QTest::newRow("textTertiary") << PanelPalette::textTertiary() << QColor(107, 115, 111);
        QTest::newRow("textOnAccent") << PanelPalette::textOnAccent() << QColor(255, 255, 255);
        QTest::newRow("statusBlue") << PanelPalette::statusBlue() << QColor(96, 165, 250);
        QTest::newRow("accentBlue") << PanelPalette::accentBlue() << QColor(37, 99, 235);
        QTest::newRow("accent") << PanelPalette::accent() << QColor(37, 99, 235);
        QTest::newRow("success") << PanelPalette::success() << QColor(52, 211, 153);
        QTest::newRow("warning") << PanelPalette::warning() << QColor(255, 178, 36);
    }
    void theNamedColoursHoldTheirValues() {
        QFETCH(QColor, color);
        QFETCH(QColor, expected);
        QCOMPARE(color.toRgb().rgba(), expected.rgba());
    }

    void aColourIsMadeOnceAndStaysTheSame() {
        QCOMPARE(&PanelPalette::accent(), &PanelPalette::accent());
        QCOMPARE(PanelPalette::accent(), PanelPalette::accentBlue());
    }

    // Dot and ring are solid at every size a tray asks for, with a clear gap between them
    // and clear corners: each size is drawn for itself, not scaled from another.
    void theTrayIconIsADotInARingAtEverySize_data() {
        QTest::addColumn<int>("size");
        for (const int size : {16, 22, 24, 32, 44, 48, 64}) {
            QTest::newRow(qPrintable(QString::number(size))) << size;
        }
    }
    void theTrayIconIsADotInARingAtEverySize() {
        QFETCH(int, size);
        const QImage icon = renderStatusBarIcon(size);
        QCOMPARE(icon.size(), QSize(size, size));
        const double unit = size / 18.0;
        const auto pixelAt = [&](double x, double y) {
            return icon.pixel(int(x * unit), int(y * unit));
        };
        // Light and opaque where the glyph is.
        const auto isGlyph = [](QRgb pixel) {
            return qAlpha(pixel) > 200 && qGray(pixel) > 200;
        };
        QVERIFY2(isGlyph(pixelAt(9, 9)), "dot");
        // The ring's stroke is centred 7.02 units from the middle.
        QVERIFY2(isGlyph(pixelAt(9, 9 - 7.02)), "ring");
        QVERIFY2(isGlyph(pixelAt(9 + 7.02, 9)), "ring");
        // Between the dot (radius 4.14) and the ring's inner edge (6.12): the outline's dark
        // or nothing, never the glyph.
        const QRgb gap = pixelAt(9, 9 - 5.2);
        QVERIFY2(qAlpha(gap) < 60 || qGray(gap) < 80, "gap");
        QCOMPARE(qAlpha(pixelAt(0.3, 0.3)), 0);
    }

    void theTrayIconIsDrawnInItsOwnColoursAtEveryCommonSize() {
        const QIcon icon = makeStatusBarIcon();
        // A host tinting a mask would flatten the glyph and its outline into one colour.
        QVERIFY(!icon.isMask());
        const auto sizes = icon.availableSizes();
        for (const int size : {16, 22, 24, 32, 44, 48, 64}) {
            QVERIFY2(sizes.contains(QSize(size, size)), qPrintable(QString::number(size)));
        }
        // Each size a tray asks for is drawn at that size, never scaled from another.
        for (const int size : {16, 20, 22, 48}) {
            const QImage drawn =
                icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
            QCOMPARE(drawn, renderStatusBarIcon(size));
        }
    }
};

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    PanelPaletteTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "PanelPaletteTests.moc"
