/*
 * Checks how makeTranscriptionProvider chooses among streaming, upload and on-device providers,
 * using fake providers from fakeFactories or the real upload provider. Each case writes an
 * Info.plist into a temporary directory, builds a Bundle over it, may rewrite the file afterwards,
 * and then compares the chosen provider's display name with the lines captured from the log. The
 * rows expect a dictionary value that is not a usable string to be settled by what the file says
 * when it is read again. Other cases check the upload endpoint derived from a host setting, and a
 * factory set with no streaming provider.
 */
#include "FakeTranscriptionProvider.h"
#include "Support/Bundle.h"
#include "Support/HttpClient.h"
#include "Support/Log.h"
#include "Support/PlatformError.h"
#include "TestSupport/LogCapture.h"
#include "Voice/OpenAIAudioTranscriptionProvider.h"
#include "Voice/TranscriptionProviderChoice.h"
#include "Voice/TranscriptionProviderError.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace mirelo;

namespace {

// Exact log lines. A fallback is expected to log its own warning and then usingFallbackWarning, in
// that order, because the tests compare whole lists.
const QString openAIFallbackWarning =
    QStringLiteral("⚠️ Transcription: OpenAI preferred but not configured, falling back");
const QString appleFallbackWarning =
    QStringLiteral("⚠️ Transcription: Apple Speech preferred but not available, falling back");
const QString usingFallbackWarning = QStringLiteral("⚠️ Transcription: using AssemblyAI as fallback");

// An Info.plist whose dictionary holds the given raw value elements (null: key absent).
void writeInfoPlist(const QString& path, const QString& providerValue, const QString& apiKeyValue) {
    // A null QString leaves its key out entirely. Any other value is pasted verbatim after the
    // key, so callers pass whole plist elements such as <string>x</string> or
    // <integer>3</integer>.
    QString body;
    if (!providerValue.isNull()) {
        body += QStringLiteral("<key>VoiceTranscriptionProvider</key>") + providerValue;
    }
    if (!apiKeyValue.isNull()) {
        body += QStringLiteral("<key>OpenAIAPIKey</key>") + apiKeyValue;
    }
    QFile file(path);
    // QVERIFY works here because the helper returns void. A failed open records the failure and
    // returns before anything is written.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Truncate makes a second call on the same path replace the first file's contents instead of
    // appending to them.
    file.write(
        QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>%1</dict></plist>\n")
            .arg(body)
            .toUtf8());
}

// The providers of a full build; the upload provider reads its key as its initializer does.
TranscriptionProviderFactories fakeFactories(const Bundle& bundle, bool withOnDevice = true) {
    TranscriptionProviderFactories factories;
    // The chooser and the upload factory read the same bundle, which must outlive every use of
    // these factories because both keep only its address.
    factories.bundle = &bundle;
    factories.streaming = [] {
        return std::make_unique<FakeTranscriptionProvider>(QStringLiteral("AssemblyAI"));
    };
    factories.upload = [&bundle] {
        // The row with a blank key expects a fallback, so this check must find no value when the
        // key holds only white space.
        const bool holdsKey = infoPlistStringValue(bundle, QStringLiteral("OpenAIAPIKey")).has_value();
        return std::make_unique<FakeTranscriptionProvider>(QStringLiteral("OpenAI"), false, holdsKey);
    };
    // Leaving onDevice unset models a build without Apple Speech. An apple choice then falls back
    // with two warnings.
    if (withOnDevice) {
        factories.onDevice = [] {
            return std::make_unique<FakeTranscriptionProvider>(QStringLiteral("Apple Speech"), true);
        };
    }
    return factories;
}

} // namespace

class TranscriptionProviderChoiceTests : public QObject {
    Q_OBJECT
    HttpClient m_network;

private slots:
    void choosesTheProviderFromInfoPlist_data() {
        QTest::addColumn<bool>("hasInfoPlist");
        QTest::addColumn<QString>("infoDictionaryValue");
        QTest::addColumn<QString>("resourceValue"); // what the file says when read again; null: unchanged
        QTest::addColumn<QString>("apiKeyValue");
        QTest::addColumn<bool>("withOnDevice");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("warnings");

        // Null, which every QString column here treats as absent or unchanged.
        const QString none;
        // Wraps text as a plist string element, e.g. str("apple") gives <string>apple</string>.
        const auto str = [](const char* text) {
            return QStringLiteral("<string>%1</string>").arg(text);
        };
        const QStringList quiet;
        const QStringList openAIFallback{openAIFallbackWarning, usingFallbackWarning};

        // Recognition trims surrounding white space and ignores case: "  Apple \n", "OPENAI" and
        // "assemblyai" are all matched.
        QTest::newRow("Apple with spaces around it")
            << true << str("  Apple \n") << none << none << true << "Apple Speech" << quiet;
        QTest::newRow("OPENAI with a key")
            << true << str("OPENAI") << none << str("sk-test") << true << "OpenAI" << quiet;
        QTest::newRow("OPENAI without a key")
            << true << str("OPENAI") << none << none << true << "AssemblyAI" << openAIFallback;
        // A key of three spaces counts as no key, so the choice falls back just as it does when
        // the key is absent.
        QTest::newRow("OPENAI with a blank key")
            << true << str("OPENAI") << none << str("   ") << true << "AssemblyAI" << openAIFallback;
        QTest::newRow("assemblyai") << true << str("assemblyai") << none << none << true << "AssemblyAI"
                                    << quiet;
        // An unknown word, an empty value, a missing key and a missing file all pick AssemblyAI
        // without any warning.
        QTest::newRow("another word")
            << true << str("whisper") << none << none << true << "AssemblyAI" << quiet;
        QTest::newRow("empty value") << true << str("") << none << none << true << "AssemblyAI" << quiet;
        QTest::newRow("no setting") << true << none << none << none << true << "AssemblyAI" << quiet;
        QTest::newRow("no Info.plist") << false << none << none << none << true << "AssemblyAI" << quiet;
        // The dictionary holds an integer rather than a string, so the rewritten file, which says
        // apple, decides.
        QTest::newRow("a number, the resource says apple")
            << true << QStringLiteral("<integer>3</integer>") << str("apple") << none << true
            << "Apple Speech" << quiet;
        // resourceValue is null, so the file is not rewritten, and the second read also finds an
        // integer.
        QTest::newRow("a number in both") << true << QStringLiteral("<integer>3</integer>") << none << none
                                          << true << "AssemblyAI" << quiet;
        // A value of only white space is treated as no value, so the rewritten file decides; if
        // that is also blank, the default applies.
        QTest::newRow("white space, the resource says apple")
            << true << str("   ") << str("apple") << none << true << "Apple Speech" << quiet;
        QTest::newRow("white space in both")
            << true << str("   ") << str(" ") << none << true << "AssemblyAI" << quiet;
        QTest::newRow("apple in a build without the on-device provider")
            << true << str("apple") << none << none << false << "AssemblyAI"
            << QStringList{appleFallbackWarning, usingFallbackWarning};
    }
    void choosesTheProviderFromInfoPlist() {
        QFETCH(bool, hasInfoPlist);
        QFETCH(QString, infoDictionaryValue);
        QFETCH(QString, resourceValue);
        QFETCH(QString, apiKeyValue);
        QFETCH(bool, withOnDevice);
        QFETCH(QString, expected);
        QFETCH(QStringList, warnings);

        // Each row gets a fresh directory, which is removed when the row ends.
        QTemporaryDir resources;
        const QString infoPath = resources.filePath(QStringLiteral("Info.plist"));
        if (hasInfoPlist) {
            writeInfoPlist(infoPath, infoDictionaryValue, apiKeyValue);
        }
        // The Bundle is built after the first write and before the optional rewrite, which is how
        // resourceValue stands for what a later read of the file returns.
        const Bundle bundle(resources.path(), QStringLiteral("com.example.test"));
        if (!resourceValue.isNull()) {
            // The rewrite repeats the same API key value, so only the provider setting differs
            // between the two files.
            writeInfoPlist(infoPath, resourceValue, apiKeyValue);
        }

        // The capture starts just before the choice, so only lines logged by
        // makeTranscriptionProvider are compared.
        LogCapture log;
        const auto provider = makeTranscriptionProvider(fakeFactories(bundle, withOnDevice));
        QCOMPARE(provider->displayName(), expected);
        // Order and count matter, and quiet rows require that no warning at all is logged.
        QCOMPARE(log.linesStartingWith(QStringLiteral("⚠️ Transcription:")), warnings);
        // Exactly one usage line, naming the chosen provider, e.g. "🎙️ Transcription: using
        // AssemblyAI".
        QCOMPARE(log.linesStartingWith(QStringLiteral("🎙️ Transcription:")),
                 QStringList{QStringLiteral("🎙️ Transcription: using ") + expected});
    }

    // The upload service's host is a build setting: without one the upload provider is not
    // configured, even with a key, and an "openai" choice falls back as for a missing key.
    void theUploadProviderNeedsAHost_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("endpoint"); // empty: not configured
        const QString path = QStringLiteral("/v1/audio/transcriptions");
        QTest::newRow("a host") << "api.example.com" << QStringLiteral("https://api.example.com") + path;
        // Spaces around the host are trimmed before the URL is built.
        QTest::newRow("a padded host")
            << " api.example.com " << QStringLiteral("https://api.example.com") + path;
        // A full origin keeps its own scheme and port.
        QTest::newRow("an origin") << "http://127.0.0.1:8787"
                                   << QStringLiteral("http://127.0.0.1:8787") + path;
        // These four rows have no usable host part, so the endpoint is an empty URL and the
        // provider is not configured.
        QTest::newRow("no host") << "" << QString();
        QTest::newRow("white space") << "  " << QString();
        QTest::newRow("a scheme alone") << "https://" << QString();
        QTest::newRow("a port without a host") << "http://:8787" << QString();
    }
    void theUploadProviderNeedsAHost() {
        QFETCH(QString, host);
        QFETCH(QString, endpoint);
        QTemporaryDir resources;
        // The bundle holds both an openai choice and a key, so only the host decides whether the
        // upload provider is chosen.
        writeInfoPlist(resources.filePath(QStringLiteral("Info.plist")),
                       QStringLiteral("<string>openai</string>"), QStringLiteral("<string>sk-test</string>"));
        const Bundle bundle(resources.path(), QStringLiteral("com.example.test"));
        const bool configured = !endpoint.isEmpty();

        OpenAIAudioTranscriptionProvider provider(m_network, bundle, host);
        // QUrl(QString()) is an empty URL, and it is what the unconfigured rows must produce.
        QCOMPARE(provider.transcriptionsEndpointURL(), QUrl(endpoint));
        QCOMPARE(provider.isConfigured(), configured);
        const QString noHost = QStringLiteral("OpenAI transcription is not configured. Build Mirelo with "
                                              "MIRELO_UPLOAD_TRANSCRIPTION_HOST set.");
        // The explanation is present exactly when the provider is not configured, and it names the
        // build setting to set.
        QCOMPARE(provider.unavailableExplanation(), configured ? std::nullopt : std::optional(noHost));
        if (!configured) {
            // On an unconfigured provider, the start completes at once with the error, without
            // using its empty callbacks.
            auto start = provider.startStreamingSession({}, {}, {}, {});
            QVERIFY(start.isFinished());
            QCOMPARE(describeError(start.error()), noHost);
        }

        TranscriptionProviderFactories factories;
        factories.bundle = &bundle;
        // host is captured by value, while bundle and the test are captured by reference and must
        // outlive the factory's calls here.
        factories.upload = [this, &bundle, host] {
            return std::make_unique<OpenAIAudioTranscriptionProvider>(m_network, bundle, host);
        };
        LogCapture log;
        const auto chosen = makeTranscriptionProvider(factories);
        // No streaming factory is set, yet the fallback still reports itself as AssemblyAI.
        QCOMPARE(chosen->displayName(), configured ? QStringLiteral("OpenAI") : QStringLiteral("AssemblyAI"));
        const QStringList warnings =
            configured ? QStringList() : QStringList{openAIFallbackWarning, usingFallbackWarning};
        QCOMPARE(log.linesStartingWith(QStringLiteral("⚠️ Transcription:")), warnings);
    }

    void aBuildWithoutTheStreamingProviderFailsEveryStartWithAReason() {
        // The directory is empty, so the bundle has no Info.plist and the default choice applies.
        QTemporaryDir resources;
        TranscriptionProviderFactories factories;
        const Bundle bundle(resources.path(), QStringLiteral("com.example.test"));
        factories.bundle = &bundle;

        // The chooser still returns a provider here, named AssemblyAI, rather than a null pointer.
        const auto provider = makeTranscriptionProvider(factories);
        QCOMPARE(provider->displayName(), QStringLiteral("AssemblyAI"));
        QVERIFY(!provider->isConfigured());
        auto start = provider->startStreamingSession({}, {}, {}, {});
        QVERIFY(start.isFinished());
        // The error is rethrown to check its type: any other exception type fails, and the message
        // must match unavailableExplanation.
        try {
            std::rethrow_exception(start.error());
        } catch (const TranscriptionProviderError& error) {
            QCOMPARE(error.message(),
                     QStringLiteral("AssemblyAI transcription is not available in this build."));
            QCOMPARE(std::optional(error.message()), provider->unavailableExplanation());
        } catch (...) {
            QFAIL("expected a TranscriptionProviderError");
        }
    }
};

QTEST_GUILESS_MAIN(TranscriptionProviderChoiceTests)
#include "TranscriptionProviderChoiceTests.moc"
