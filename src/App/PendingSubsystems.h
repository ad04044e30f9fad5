#pragma once

// Stand-ins the app uses for subsystems whose Linux side has not landed yet. Each one is
// inert and says so; none pretends to work.

#include "Companion/TextInputPanelControl.h"

namespace mirelo {

class InactiveTextInputPanel final : public TextInputPanelControl {
public:
    void showPanel() override {}
};

} // namespace mirelo
