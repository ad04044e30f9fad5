#pragma once

// The panel's fixed dark colour scheme. Every view of the panel takes its colours from here
// by name. Each colour is made once, on first use, and is the same value ever after.
// Threading: main thread (the one-time initialisation itself is thread-safe).

#include <QColor>
#include <QString>

namespace mirelo {

// "#RRGGBB" (any case, surrounding white space and every "#" ignored) as an opaque sRGB
// colour. Reads as many hexadecimal digits as lead the text and keeps the low 24 bits; no
// leading digit gives black. Never fails.
QColor colorFromHex(const QString& text);

class PanelPalette {
public:
    PanelPalette() = delete;

    static const QColor& background();
    static const QColor& border();
    static const QColor& textPrimary();
    static const QColor& textSecondary();
    static const QColor& textTertiary();
    static const QColor& textOnAccent();
    static const QColor& statusBlue();
    static const QColor& accentBlue();
    static const QColor& accent();
    static const QColor& success();
    static const QColor& warning();
};

} // namespace mirelo
