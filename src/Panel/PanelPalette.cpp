/*
 * Turns hexadecimal colour text into opaque colours and defines each palette colour as an accessor
 * that holds a function-local static, built on the first call and returned by reference after
 * that. colorFromHex reads the leading hexadecimal digits into a 64-bit value and takes its three
 * low bytes as red, green and blue.
 */
#include "Panel/PanelPalette.h"

namespace mirelo {

namespace {
// Gives the value of one hexadecimal digit in either case, or -1 for any other character, which
// ends the scan in colorFromHex.
int hexDigitValue(QChar character) {
    const char16_t code = character.unicode();
    if (code >= u'0' && code <= u'9') {
        return code - u'0';
    }
    if (code >= u'a' && code <= u'f') {
        return code - u'a' + 10;
    }
    if (code >= u'A' && code <= u'F') {
        return code - u'A' + 10;
    }
    return -1;
}
} // namespace

QColor colorFromHex(const QString& text) {
    QString digits = text.trimmed();
    // Every "#" is removed, not just a leading one, so "#10#12#11" reads as 101211.
    digits.remove(QLatin1Char('#'));
    constexpr quint64 kLargest = ~quint64(0);
    quint64 value = 0;
    for (const QChar character : digits) {
        const int digit = hexDigitValue(character);
        if (digit < 0) {
            break;
        }
        // A number too large for 64 bits reads as the largest one, as a text scanner does.
        value = value > (kLargest >> 4) ? kLargest : (value << 4) | quint64(digit);
    }
    // For example, "#373B39" gives 0x373B39: red 0x37/255, green 0x3B/255, blue 0x39/255. Digits
    // past the sixth shift the earlier ones out of the low 24 bits, so "1234567" keeps 234567.
    return QColor::fromRgbF(float(((value >> 16) & 0xFF) / 255.0), float(((value >> 8) & 0xFF) / 255.0),
                            float((value & 0xFF) / 255.0), 1.0f);
}

// Each expansion defines one PanelPalette accessor whose colour is built on its first call. accent
// takes the value of accentBlue.
#define MIRELO_PALETTE_COLOR(name, source)                                                                   \
    const QColor& PanelPalette::name() {                                                                     \
        static const QColor color = source;                                                                  \
        return color;                                                                                        \
    }

MIRELO_PALETTE_COLOR(background, colorFromHex(QStringLiteral("#101211")))
MIRELO_PALETTE_COLOR(border, colorFromHex(QStringLiteral("#373B39")))
MIRELO_PALETTE_COLOR(textPrimary, colorFromHex(QStringLiteral("#ECEEED")))
MIRELO_PALETTE_COLOR(textSecondary, colorFromHex(QStringLiteral("#ADB5B2")))
MIRELO_PALETTE_COLOR(textTertiary, colorFromHex(QStringLiteral("#6B736F")))
MIRELO_PALETTE_COLOR(textOnAccent, QColor(Qt::white))
MIRELO_PALETTE_COLOR(statusBlue, colorFromHex(QStringLiteral("#60a5fa")))
MIRELO_PALETTE_COLOR(accentBlue, colorFromHex(QStringLiteral("#2563eb")))
MIRELO_PALETTE_COLOR(accent, accentBlue())
MIRELO_PALETTE_COLOR(success, colorFromHex(QStringLiteral("#34D399")))
MIRELO_PALETTE_COLOR(warning, colorFromHex(QStringLiteral("#FFB224")))

#undef MIRELO_PALETTE_COLOR

} // namespace mirelo
