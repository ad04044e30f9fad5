/*
 * Fakes for the platform seams the tray panel talks to. Each override only stores what it was
 * given in a public field, or counts or logs the call, so a test can drive the panel and then read
 * those fields. FakeStatusItem also keeps the click handler the panel registers, and click()
 * invokes it as a user's click would. The workspace and permission fakes log each call as a
 * readable string in call order, so one list shows both what was asked and in what order.
 */
#pragma once

// Fakes of the seams the tray panel uses, each with drive and inspect members: the tray's
// status item, the workspace, the permission requests, the compositing manager, the windows' input shapes and
// their taskbar exclusion.

#include "Platform/PermissionRequests.h"
#include "Platform/StatusItem.h"
#include "Platform/WindowInputShape.h"
#include "Platform/WindowTaskbarExclusion.h"
#include "Platform/Workspace.h"
#include "fakes/FakeCompositingMonitor.h"

#include <QHash>
#include <QList>
#include <QRegion>
#include <QStringList>
#include <QUrl>
#include <memory>

namespace mirelo::testing {

class FakeStatusItem final : public StatusItem {
public:
    // Tests set available and frame beforehand to decide what the panel sees.
    bool isAvailable() const override { return available; }
    void setIcon(const QIcon& newIcon) override { icon = newIcon; }
    void setToolTip(const QString& text) override { toolTip = text; }
    void setClickHandler(std::function<void()> handler) override { m_clickHandler = std::move(handler); }
    void show() override { ++showCount; }
    std::optional<QRectF> iconFrame() const override { return frame; }

    // Does nothing while no handler has been set, so a test can click before the panel registers
    // one.
    void click() {
        if (m_clickHandler) {
            m_clickHandler();
        }
    }

    bool available = true;
    std::optional<QRectF> frame;
    QIcon icon;
    QString toolTip;
    int showCount = 0;

private:
    std::function<void()> m_clickHandler;
};

class FakeWindowInputShape final : public WindowInputShape {
public:
    // Keeps only the latest region per window handle, so a test sees each window's current shape,
    // not its history.
    void setInputRegion(quintptr window, const QRegion& region) override { regions[window] = region; }
    QHash<quintptr, QRegion> regions;
};

class FakeWindowTaskbarExclusion final : public WindowTaskbarExclusion {
public:
    // Appends on every call, so a window excluded twice appears twice in the list.
    void excludeFromTaskbar(quintptr window) override { excluded.append(window); }
    QList<quintptr> excluded;
};

class FakeWorkspace final : public Workspace {
public:
    // Entries read "open <url>" and "reveal <path>", so tests compare against plain strings.
    void openURL(const QUrl& url) override { calls.append(QStringLiteral("open ") + url.toString()); }
    void activateFileViewerSelecting(const QString& filePath) override {
        calls.append(QStringLiteral("reveal ") + filePath);
    }
    QStringList calls;
};

class FakePermissionRequests final : public PermissionRequests {
public:
    void promptForAccessibilityTrust() override { calls.append(QStringLiteral("accessibility prompt")); }
    void requestScreenCaptureAccess() override { calls.append(QStringLiteral("screen capture request")); }
    QStringList calls;
};

} // namespace mirelo::testing
