#pragma once

// Follows whether a compositing manager runs. Without one, the transparent pixels of a
// translucent window show black, so such a window draws itself opaque or stays hidden then.
// Threading: main thread; the signal is emitted there, never after the monitor's destruction.

#include <QObject>

namespace mirelo {

class CompositingMonitor : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~CompositingMonitor() override = default;

    virtual bool isCompositingManagerRunning() const = 0;

signals:
    // Each time a compositing manager starts or stops, with whether one runs now.
    void compositingManagerRunningChanged(bool running);
};

} // namespace mirelo
