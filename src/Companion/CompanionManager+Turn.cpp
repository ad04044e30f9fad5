// CompanionManager: one question's turn.
// Being written alongside the chat client; until then this only keeps the core linked.

#include "Companion/CompanionManager.h"

namespace mirelo {

void CompanionManager::sendTranscriptToClaudeWithScreenshot(const QString&) {}

} // namespace mirelo
