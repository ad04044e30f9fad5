#pragma once

// The system voice, recording each line it was asked to speak and each stop. Main thread.

#include "Platform/SpeechSynthesizer.h"

#include <QStringList>

namespace mirelo::fakes {

class FakeSpeechSynthesizer final : public SpeechSynthesizer {
public:
    void speak(const QString& text) override { spokenLines.append(text); }
    void stop() override { ++stopCount; }
    QStringList spokenLines;
    int stopCount = 0;
};

} // namespace mirelo::fakes
