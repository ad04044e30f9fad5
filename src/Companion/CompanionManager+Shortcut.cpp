// CompanionManager: the shortcut and the voice front.
// Being written alongside the shortcut monitor; until then these only keep the core linked.

#include "Companion/CompanionManager.h"

namespace mirelo {

void CompanionManager::handleShortcutTransition(ShortcutTransition) {}
void CompanionManager::startNewMemorySession() {}
void CompanionManager::handleEscapeKey() {}
void CompanionManager::updateVoiceState(bool, bool, bool) {}
void CompanionManager::clearDetectedElementLocation() {}
void CompanionManager::handleTypedQuestion(const QString&) {}
void CompanionManager::handleDictatedTranscript(const QString&) {}
void CompanionManager::scheduleTransientHideIfNeeded() {}

} // namespace mirelo
