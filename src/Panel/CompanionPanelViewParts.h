#pragma once

// What the files of CompanionPanelView share: the permission row record and the looks of
// the panel's recurring buttons. Internal to the panel.

#include "Panel/CompanionPanelView.h"
#include "Panel/PanelPalette.h"
#include "Panel/PanelWidgets.h"

#include <functional>

namespace mirelo {

struct CompanionPanelView::PermissionRow {
    PanelSymbol symbol;
    QString title;
    std::function<bool()> isGranted;
    std::function<void()> grant;
    bool hasFindApp = false;
    // Shown only while this says so; always when empty.
    std::function<bool()> isShown;
    // No grant helps outside an X11 session: the row says why instead of offering one.
    bool needsX11Session = false;

    QWidget* widget = nullptr;
    PanelSymbolView* icon = nullptr;
    PanelButton* grantButton = nullptr;
    PanelButton* findAppButton = nullptr;
    QWidget* grantedBadge = nullptr;
    QLabel* unavailableLabel = nullptr;
};

// A colour at an opacity.
inline QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

// `content` inset from the panel's edges.
QWidget* inset(QWidget* content, int left, int top, int right, int bottom);
// A vertical stack with leading alignment.
QWidget* verticalStack(const QList<QWidget*>& items, int spacing);

// A filled pill ("Grant") or an outlined one ("Find App").
PanelButtonLook filledPillButtonLabel(const QString& title, double horizontalPadding, double verticalPadding);
PanelButtonLook outlinedPillButtonLabel(const QString& title, double horizontalPadding,
                                        double verticalPadding);

} // namespace mirelo
