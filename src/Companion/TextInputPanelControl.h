#pragma once

// What the core needs of the typed-question panel: show it next to the pointer, and close
// it unsent. The panel hands submitted text to the handler it was created with.
// Threading: main thread.

namespace mirelo {

class TextInputPanelControl {
public:
    virtual ~TextInputPanelControl() = default;
    virtual void showPanel() = 0;
    // Harmless while hidden.
    virtual void hidePanel() = 0;
};

} // namespace mirelo
