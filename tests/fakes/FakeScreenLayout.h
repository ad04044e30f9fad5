#pragma once

// ScreenLayout for tests: set the screens and the pointer; counts how often the pointer is
// read.

#include "Platform/ScreenLayout.h"

namespace mirelo {

class FakeScreenLayout : public ScreenLayout {
public:
    QList<ScreenDescription> screenList;
    QPointF pointer;
    mutable int mouseLocationReads = 0;

    QList<ScreenDescription> screens() const override { return screenList; }
    QPointF mouseLocation() const override {
        ++mouseLocationReads;
        return pointer;
    }
};

} // namespace mirelo
