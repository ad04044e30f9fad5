#pragma once

// Opening links and showing files in the desktop's own programs. Neither operation reports
// whether the desktop managed it. Nothing here runs a shell. Lives on the main thread.

#include <QString>
#include <QUrl>

namespace mirelo {

class Workspace {
public:
    virtual ~Workspace() = default;

    // Opens `url` with the desktop's handler for it. The other platform's privacy-settings
    // links ("x-apple.systempreferences:...") open this desktop's nearest settings page, or
    // log one line saying there is none.
    virtual void openURL(const QUrl& url) = 0;
    // Shows the file manager with `filePath` selected; nothing is copied or moved.
    virtual void activateFileViewerSelecting(const QString& filePath) = 0;
};

} // namespace mirelo
