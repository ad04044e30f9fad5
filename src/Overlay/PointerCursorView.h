#pragma once

// PointerCursorView: the pointing-hand cursor over a button drawn as a plain label, so it
// still reads as clickable, while every click, drag and scroll keeps reaching the button
// exactly as before.
//
// Usage, once per button, right after making it:
//     auto* button = new QToolButton(parent);
//     PointerCursorView::attach(*button);
//
// The cursor covers the button's whole frame, padding and background included, and follows
// it through moves, resizes, hiding and showing; a button that is not in a window yet may be
// attached too. Qt picks the cursor of the widget the mouse events go to, so a see-through
// widget laid over the button could not change it; the cursor is therefore set on the
// button itself.
// Threading: main thread, like the widgets it is used with.

class QWidget;

namespace mirelo {

class PointerCursorView {
public:
    PointerCursorView() = delete;

    static void attach(QWidget& button);
    // Whether `button` shows the pointing hand.
    static bool isAttached(const QWidget& button);
};

} // namespace mirelo
