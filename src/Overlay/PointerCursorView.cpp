/*
 * Puts the pointing hand on the button's own cursor; the check needs both WA_SetCursor, which only
 * setCursor sets, and that shape.
 */
#include "Overlay/PointerCursorView.h"

#include <QWidget>

namespace mirelo {

void PointerCursorView::attach(QWidget& button) {
    button.setCursor(Qt::PointingHandCursor);
}

bool PointerCursorView::isAttached(const QWidget& button) {
    return button.testAttribute(Qt::WA_SetCursor) && button.cursor().shape() == Qt::PointingHandCursor;
}

} // namespace mirelo
