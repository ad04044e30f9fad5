/*
 * Pins the two fixed system prompts character for character and checks how an assistant profile's
 * own prompt is joined in front of them. The shape test is data-driven: each row gives a prompt's
 * length, line count and the 1-based line where its pointer instructions begin. It also requires
 * the shared [POINT:none] line and rejects padded lines and carriage returns, so any edit to a
 * prompt's wording must update these numbers. The composition test builds an AssistantProfile only
 * when a row supplies a prompt. It expects the profile text, a blank line, then the voice or typed
 * prompt chosen by the text-mode flag.
 */
#include "Companion/SystemPrompts.h"

#include <QTest>

using namespace mirelo;

class SystemPromptsTests : public QObject {
    Q_OBJECT

private slots:
    // Lengths are counted in QString units and lines by splitting on '\n'. Each row carries the
    // exact opening wording of its own prompt's pointer line, so the two rows are not
    // interchangeable.
    void fixedPromptsHaveTheirExactShape_data() {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<int>("characters");
        QTest::addColumn<int>("lines");
        QTest::addColumn<QString>("pointerLine");
        QTest::addColumn<int>("pointerLineNumber");

        QTest::newRow("voice") << SystemPrompts::voicePrompt() << 4343 << 32
                               << QStringLiteral("you have a small green cricle cursor that can fly to")
                               << 18;
        QTest::newRow("typed") << SystemPrompts::typedQuestionPrompt() << 1474 << 19
                               << QStringLiteral("you have a small green circle cursor that can fly to")
                               << 13;
    }

    void fixedPromptsHaveTheirExactShape() {
        QFETCH(QString, prompt);
        QFETCH(int, characters);
        QFETCH(int, lines);
        QFETCH(QString, pointerLine);
        QFETCH(int, pointerLineNumber);

        QCOMPARE(prompt.size(), characters);
        const auto split = prompt.split(QLatin1Char('\n'));
        QCOMPARE(split.size(), lines);
        // pointerLineNumber is 1-based, hence the minus one. startsWith lets the line run on past
        // the checked prefix.
        QVERIFY(split[pointerLineNumber - 1].startsWith(pointerLine));
        QVERIFY(split.contains(QStringLiteral("if pointing wouldn't help, append [POINT:none].")));
        for (const auto& line : split) {
            // A line equal to its trimmed self has no leading or trailing whitespace at either
            // end.
            QCOMPARE(line, line.trimmed());
        }
        QVERIFY(!prompt.contains(QLatin1Char('\r')));
        // QChar(0x2014) is an em dash; both prompts must contain at least one.
        QVERIFY(prompt.contains(QChar(0x2014)));
    }

    void typedPromptUsesAnEnDashInOneToTwo() {
        QVERIFY(SystemPrompts::typedQuestionPrompt().contains(QStringLiteral("1\u20132 short sentences")));
        QVERIFY(!SystemPrompts::voicePrompt().contains(QChar(0x2013)));
    }

    void systemTextPutsTheProfilePromptFirst_data() {
        QTest::addColumn<bool>("textMode");
        QTest::addColumn<std::optional<QString>>("profilePrompt");
        QTest::addColumn<QString>("expected");

        const auto& voice = SystemPrompts::voicePrompt();
        const auto& typed = SystemPrompts::typedQuestionPrompt();
        // An empty optional means no profile at all, and the fixed prompt comes back unchanged.
        QTest::newRow("spoken, no profile") << false << std::optional<QString>() << voice;
        QTest::newRow("typed, no profile") << true << std::optional<QString>() << typed;
        QTest::newRow("spoken with a profile")
            << false << std::optional<QString>(QStringLiteral("you are a tutor."))
            << "you are a tutor.\n\n" + voice;
        // A present but empty profile prompt still gets the two-newline separator. Whether the
        // prompt is present, not its content, decides the prefix.
        QTest::newRow("typed with an empty profile prompt")
            << true << std::optional<QString>(QString()) << "\n\n" + typed;
    }

    void systemTextPutsTheProfilePromptFirst() {
        QFETCH(bool, textMode);
        QFETCH(std::optional<QString>, profilePrompt);
        QFETCH(QString, expected);
        std::optional<AssistantProfile> profile;
        if (profilePrompt) {
            // Only the fifth field changes between rows; the first four are fixed so that only the
            // prompt text can affect the result.
            profile = AssistantProfile{QStringLiteral("p"), QStringLiteral("P"), {}, {}, *profilePrompt};
        }
        QCOMPARE(SystemPrompts::systemPrompt(textMode, profile), expected);
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, which is enough because only strings
// are compared.
QTEST_GUILESS_MAIN(SystemPromptsTests)
#include "SystemPromptsTests.moc"
