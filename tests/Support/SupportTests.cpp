/*
 * Tests the support layer: deferred loading of shared libraries, the XML property list reader and
 * its nesting limit, bundles, the settings store, bounded text, log sinks and the notification
 * centre. Data-driven tests use QtTest's pattern, where a `_data` slot adds named rows and its
 * twin slot fetches one row per run. Settings tests reopen a `UserDefaults` on the same path so
 * that values are read back from the file, not from memory. The file-watch and log-capture helpers
 * are installed just before the step under test, so only that step's writes or lines are counted.
 */
#include "Support/BoundedText.h"
#include "Support/Bundle.h"
#include "Support/DeferredLibrary.h"
#include "Support/Log.h"
#include "Support/NotificationCenter.h"
#include "Support/PropertyList.h"
#include "Support/UserDefaults.h"
#include "TestSupport/LogCapture.h"
#include "tools/FileWriteWatch.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <memory>
#include <vector>

using namespace mirelo;
using mirelo::testing::FileWriteWatch;

// Each private slot is one test case. A slot whose name ends in `_data` supplies the rows for the
// slot of the same name without it.
class SupportTests : public QObject {
    Q_OBJECT

private slots:
    void aDeferredLibraryOpensWithAllItsFunctionsOrSaysWhyItCannot_data() {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QStringList>("functions");
        // Words the problem must hold; none for a library that opens.
        QTest::addColumn<QStringList>("problemNames");
        // An empty problem list marks the one row expected to open; the test then calls its first
        // function, so that row must list `cos` first.
        const QStringList none;
        QTest::newRow("every function there") << "libm.so.6" << QStringList{"cos", "sin", "sqrt"} << none;
        QTest::newRow("no library of that name")
            << "libmirelo-missing.so.0" << QStringList{"cos"}
            << QStringList{"The library libmirelo-missing.so.0 could not be loaded"};
        // Looked up at the open, whichever the features call first.
        QTest::newRow("one function missing")
            << "libm.so.6" << QStringList{"cos", "mirelo_missing_function", "sin"}
            << QStringList{"The library libm.so.6 could not be used", "mirelo_missing_function"};
        // Bound at the open too: a call into it would otherwise end the program.
        QTest::newRow("a function its own dependency lacks")
            << MIRELO_UNRESOLVED_DEPENDENCY_LIBRARY << QStringList{"mirelo_calls_nowhere"}
            << QStringList{"could not be loaded", "mirelo_function_nowhere"};
    }

    void aDeferredLibraryOpensWithAllItsFunctionsOrSaysWhyItCannot() {
        QFETCH(QString, fileName);
        QFETCH(QStringList, functions);
        QFETCH(QStringList, problemNames);
        const QByteArray file = fileName.toLatin1();
        // The Latin-1 names are kept in this vector until the test returns, alongside the
        // functions declared from them.
        std::vector<QByteArray> names;
        for (const QString& function : functions) {
            names.push_back(function.toLatin1());
        }
        // Every function is declared against the library before `problem()` is first asked, so the
        // answer covers all of them.
        DeferredLibrary library(file.constData());
        std::vector<std::unique_ptr<DeferredFunction>> declared;
        for (const QByteArray& name : names) {
            declared.push_back(std::make_unique<DeferredFunction>(library, name.constData()));
        }

        const auto problem = library.problem();
        // A second call must give the same answer as the first.
        QCOMPARE(library.problem(), problem);
        if (problemNames.isEmpty()) {
            QVERIFY2(!problem, qPrintable(problem.value_or(QString())));
            // Only the row with no problem gets here, and its first name is `cos`; cos(0.0) is
            // exactly 1.0, so an exact comparison works.
            const auto cosine = reinterpret_cast<double (*)(double)>(declared.front()->address());
            QCOMPARE(cosine(0.0), 1.0);
            return;
        }
        QVERIFY(problem);
        for (const QString& name : problemNames) {
            // Each listed word must appear somewhere in the message, so a row can check both the
            // library and the missing symbol without fixing the full wording.
            QVERIFY2(problem->contains(name), qPrintable(*problem));
        }
    }

    void propertyListReadsEveryValueKind() {
        // One dictionary holds every value kind, including an escaped ampersand, an empty string,
        // a nested array holding a dict, and base64 data broken by a newline and indentation.
        const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                               "<plist version=\"1.0\">\n"
                               "<dict>\n"
                               "  <key>name</key><string>Mirelo &amp; co</string>\n"
                               "  <key>count</key><integer>-42</integer>\n"
                               "  <key>ratio</key><real>0.25</real>\n"
                               "  <key>on</key><true/>\n"
                               "  <key>off</key><false/>\n"
                               "  <key>empty</key><string></string>\n"
                               "  "
                               "<key>list</key><array><string>a</string><integer>1</integer><dict><key>k</"
                               "key><string>v</string></dict></array>\n"
                               "  <key>blob</key><data>aGVs\n"
                               "  bG8=</data>\n"
                               "  <key>when</key><date>2026-12-14T10:00:00Z</date>\n"
                               "</dict>\n"
                               "</plist>\n";
        QString error;
        const auto root = PropertyList::parse(xml, &error);
        QVERIFY2(root.has_value(), qPrintable(error));
        const auto map = root->toMap();
        QCOMPARE(map.value("name"), QVariant(QStringLiteral("Mirelo & co")));
        // Integers must come back as 64-bit values, not just something that converts to -42.
        QCOMPARE(map.value("count").typeId(), QMetaType::LongLong);
        QCOMPARE(map.value("count").toLongLong(), -42);
        QCOMPARE(map.value("ratio").toDouble(), 0.25);
        QCOMPARE(map.value("on").typeId(), QMetaType::Bool);
        QCOMPARE(map.value("on").toBool(), true);
        QCOMPARE(map.value("off").toBool(), false);
        // An empty `<string></string>` must give a string-typed variant, not an invalid one.
        QCOMPARE(map.value("empty"), QVariant(QString()));
        const auto list = map.value("list").toList();
        QCOMPARE(list.size(), 3);
        QCOMPARE(list[1].toLongLong(), 1);
        QCOMPARE(list[2].toMap().value("k").toString(), QStringLiteral("v"));
        // The whitespace inside `<data>` is skipped before decoding, so the two pieces join into
        // the five bytes of "hello".
        QCOMPARE(map.value("blob").toByteArray(), QByteArray("hello"));
        // Both sides are compared as seconds since the epoch, so the parsed value's time spec does
        // not matter, only the instant, read as UTC because of the trailing Z.
        QCOMPARE(map.value("when").toDateTime().toSecsSinceEpoch(),
                 QDateTime(QDate(2026, 12, 14), QTime(10, 0), Qt::UTC).toSecsSinceEpoch());
    }

    void propertyListRejectsMalformedDocuments_data() {
        QTest::addColumn<QByteArray>("xml");
        // Each row must make `parse` return no value and also fill the error text.
        QTest::newRow("not xml") << QByteArray("hello");
        QTest::newRow("wrong root") << QByteArray("<dict></dict>");
        QTest::newRow("key without value") << QByteArray("<plist><dict><key>a</key></dict></plist>");
        QTest::newRow("value without key") << QByteArray("<plist><dict><string>a</string></dict></plist>");
        QTest::newRow("bad integer") << QByteArray("<plist><integer>x1</integer></plist>");
        QTest::newRow("unknown element") << QByteArray("<plist><thing/></plist>");
        QTest::newRow("unclosed") << QByteArray("<plist><array><string>a</string>");
    }
    void propertyListRejectsMalformedDocuments() {
        QFETCH(QByteArray, xml);
        QString error;
        QVERIFY(!PropertyList::parse(xml, &error).has_value());
        QVERIFY(!error.isEmpty());
    }

    // Nested arrays and dicts are read up to the depth limit; deeper ones, however deep, are
    // an error and not a stack overflow.
    void propertyListBoundsTheNestingDepth_data() {
        QTest::addColumn<QByteArray>("open");
        QTest::addColumn<QByteArray>("innermost");
        QTest::addColumn<QByteArray>("close");
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("accepted");
        // The innermost container holds a string, which adds no level.
        const QByteArray array("<array>"), innermostArray("<array><string>x</string></array>"),
            arrayEnd("</array>");
        const QByteArray dict("<dict><key>k</key>"),
            innermostDict("<dict><key>k</key><string>x</string></dict>"), dictEnd("</dict>");
        // Rows at `maxDepth` and at one more pin the limit exactly; the 300000 rows show that a
        // huge depth fails with the same message.
        const int limit = PropertyList::maxDepth;
        QTest::newRow("arrays at the limit") << array << innermostArray << arrayEnd << limit << true;
        QTest::newRow("arrays one deeper") << array << innermostArray << arrayEnd << limit + 1 << false;
        QTest::newRow("dicts at the limit") << dict << innermostDict << dictEnd << limit << true;
        QTest::newRow("dicts one deeper") << dict << innermostDict << dictEnd << limit + 1 << false;
        QTest::newRow("arrays 300000 deep") << array << innermostArray << arrayEnd << 300000 << false;
        // With no closing tags the document is also unclosed, but the expected error is still the
        // depth message, so depth is checked while opening, before the missing end is found.
        QTest::newRow("unclosed dicts 300000 deep")
            << dict << innermostDict << QByteArray() << 300000 << false;
    }
    void propertyListBoundsTheNestingDepth() {
        QFETCH(QByteArray, open);
        QFETCH(QByteArray, innermost);
        QFETCH(QByteArray, close);
        QFETCH(int, depth);
        QFETCH(bool, accepted);
        const QByteArray xml =
            "<plist>" + open.repeated(depth - 1) + innermost + close.repeated(depth - 1) + "</plist>";
        QString error;
        const auto root = PropertyList::parse(xml, &error);
        QCOMPARE(root.has_value(), accepted);
        if (!accepted) {
            QCOMPARE(
                error,
                QStringLiteral("arrays and dicts nested deeper than %1 levels").arg(PropertyList::maxDepth));
            return;
        }
        // The walk goes down through index 0 of each list or key "k" of each map, counting
        // containers until it reaches the string.
        QVariant value = *root;
        int levels = 0;
        while (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QVariantMap) {
            ++levels;
            value = value.typeId() == QMetaType::QVariantList ? value.toList().value(0)
                                                              : value.toMap().value("k");
        }
        QCOMPARE(levels, depth);
        QCOMPARE(value.toString(), QStringLiteral("x"));
    }

    void bundleReadsInfoPlistAndFindsResources() {
        QTemporaryDir dir;
        QFile info(dir.filePath("Info.plist"));
        QVERIFY(info.open(QIODevice::WriteOnly));
        // A minimal plist without the XML header or DOCTYPE, so the bundle must accept that form.
        info.write("<plist><dict><key>CFBundleShortVersionString</key><string>1.2</string></dict></plist>");
        info.close();
        QFile music(dir.filePath("ff.mp3"));
        QVERIFY(music.open(QIODevice::WriteOnly));
        music.close();

        Bundle bundle(dir.path(), QStringLiteral("com.example.test"));
        QCOMPARE(bundle.infoDictionary().value("CFBundleShortVersionString").toString(),
                 QStringLiteral("1.2"));
        QCOMPARE(bundle.bundleIdentifier(), QStringLiteral("com.example.test"));
        // The resource path is the bundle directory joined with "name.extension".
        QCOMPARE(bundle.pathForResource("ff", "mp3"), dir.filePath("ff.mp3"));
        // A resource that is not in the directory gives an empty path, not an error.
        QVERIFY(bundle.pathForResource("GoogleService-Info", "plist").isEmpty());

        // A bundle whose directory does not exist still constructs; its info dictionary is just
        // empty.
        Bundle empty(dir.filePath("missing"), QStringLiteral("x"));
        QVERIFY(empty.infoDictionary().isEmpty());
    }

    void registeredDefaultsStandInButAreNeverWritten() {
        QTemporaryDir dir;
        const auto path = dir.filePath("defaults.conf");
        {
            UserDefaults defaults(path);
            defaults.registerDefaults({{"registeredOnly", 0}});
            QCOMPARE(defaults.integer("registeredOnly"), 0);
            QVERIFY(defaults.object("registeredOnly").isValid());
            // A registered value answers reads but does not count as stored.
            QVERIFY(!defaults.hasStoredValue("registeredOnly"));
            defaults.set("selectedClaudeModel", QStringLiteral("claude-opus"));
        }
        UserDefaults reopened(path);
        // Registrations are not carried over: a fresh store on the same file that registers
        // nothing sees no value.
        QVERIFY(!reopened.object("registeredOnly").isValid());
        QCOMPARE(reopened.string("selectedClaudeModel"),
                 std::optional<QString>(QStringLiteral("claude-opus")));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The raw file bytes are checked too, so the registered key is not on disk under any form.
        QVERIFY(!file.readAll().contains("registeredOnly"));
    }

    void boolsSurviveTheRoundTripAndStringsReadAsBools_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << QVariant(true) << true;
        QTest::newRow("false") << QVariant(false) << false;
        QTest::newRow("YES") << QVariant(QStringLiteral("YES")) << true;
        QTest::newRow("1") << QVariant(QStringLiteral("1")) << true;
        QTest::newRow("0") << QVariant(QStringLiteral("0")) << false;
        QTest::newRow("word") << QVariant(QStringLiteral("maybe")) << false;
        QTest::newRow("integer 2") << QVariant(2) << true;
    }
    void boolsSurviveTheRoundTripAndStringsReadAsBools() {
        QFETCH(QVariant, stored);
        QFETCH(bool, expected);
        QTemporaryDir dir;
        const auto path = dir.filePath("defaults.conf");
        // A temporary store writes the value and is destroyed at once; the reopened one reads it
        // back from the file.
        UserDefaults(path).set("flag", stored);
        UserDefaults reopened(path);
        QCOMPARE(reopened.boolean("flag"), expected);
        // A key that was never set reads as false.
        QVERIFY(!reopened.boolean("absent"));
    }

    // The file is written only when what it holds changes, also for values read back from it
    // (where `true` and `5` come back as text).
    void theSettingsFileIsWrittenOnlyWhenAValueChanges_data() {
        QTest::addColumn<QVariant>("first");
        QTest::addColumn<bool>("reopen");
        QTest::addColumn<QVariant>("second");
        QTest::addColumn<bool>("written");
        // Rows with reopen false compare against the value still held in memory; those with true
        // compare against what was read from disk.
        QTest::newRow("same bool") << QVariant(true) << false << QVariant(true) << false;
        QTest::newRow("same bool, read back") << QVariant(true) << true << QVariant(true) << false;
        QTest::newRow("same number, read back") << QVariant(5) << true << QVariant(5) << false;
        QTest::newRow("same text, read back")
            << QVariant(QStringLiteral("id-1")) << true << QVariant(QStringLiteral("id-1")) << false;
        QTest::newRow("bool changes") << QVariant(true) << true << QVariant(false) << true;
        QTest::newRow("number changes") << QVariant(5) << true << QVariant(6) << true;
        QTest::newRow("text changes")
            << QVariant(QStringLiteral("id-1")) << false << QVariant(QStringLiteral("id-2")) << true;
        // A stored true read back from disk must still differ from the word "yes", so the
        // comparison is not a loose bool conversion.
        QTest::newRow("true as a word is a change")
            << QVariant(true) << true << QVariant(QStringLiteral("yes")) << true;
        QTest::newRow("removing a value") << QVariant(true) << true << QVariant() << true;
    }
    void theSettingsFileIsWrittenOnlyWhenAValueChanges() {
        QFETCH(QVariant, first);
        QFETCH(bool, reopen);
        QFETCH(QVariant, second);
        QFETCH(bool, written);
        QTemporaryDir dir;
        const auto path = dir.filePath("defaults.conf");
        auto defaults = std::make_unique<UserDefaults>(path);
        defaults->set("key", first);
        // A second key is set so the reread at the end also shows that changing or removing "key"
        // leaves other values alone.
        defaults->set("other", 1);
        if (reopen) {
            defaults = std::make_unique<UserDefaults>(path);
        }
        // The watch starts after the setup writes, so only the step below is counted.
        FileWriteWatch watch(dir.path());
        QVERIFY(watch.isWatching());
        if (second.isValid()) {
            defaults->set("key", second);
        } else {
            defaults->remove("key");
        }
        QCOMPARE(!watch.takeTouchedNames().isEmpty(), written);
        // Removing what is not there writes nothing either.
        defaults->remove("absent");
        QVERIFY(watch.takeTouchedNames().isEmpty());
        UserDefaults reread(path);
        // For the removal row both sides are empty strings: the removed key reads back invalid,
        // and so is `second`.
        QCOMPARE(reread.object("key").toString(), second.toString());
        QCOMPARE(reread.integer("other"), 1);
    }

    void aSettingsFileThatCannotBeWrittenIsLoggedOnceAndTheValuesLastTheRun() {
        QTemporaryDir dir;
        QFile blocker(dir.filePath("config"));
        // A plain file named "config" means the directory "config" cannot be created, so every
        // save to the path below fails.
        QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
        blocker.close();
        const auto path = dir.filePath("config/defaults.conf");
        LogCapture log;
        UserDefaults defaults(path);
        defaults.set("analyticsDistinctId", QStringLiteral("id-1"));
        defaults.set("hasCompletedOnboarding", true);
        defaults.remove("hasCompletedOnboarding");
        // Three changes fail to save but give only one warning, which names the path.
        QCOMPARE(log.lines(),
                 QStringList{QStringLiteral("⚠️ Settings: cannot save to %1; changes last only until "
                                            "Mirelo quits")
                                 .arg(path)});
        // The value still reads back from the store in memory.
        QCOMPARE(defaults.string("analyticsDistinctId"), std::optional<QString>(QStringLiteral("id-1")));

        UserDefaults writable(dir.filePath("defaults.conf"));
        writable.set("analyticsDistinctId", QStringLiteral("id-2"));
        // A separate store at a path that can be written adds no line, so the one warning came
        // from the failing store.
        QCOMPARE(log.lines().size(), 1);
    }

    // A writer killed between creating the settings lock and filling it leaves it empty; a
    // lock naming this process is left from an earlier run that had the same pid. QSettings
    // would wait 30 s for either (its stale-lock age) on the main thread.
    void aLeftoverSettingsLockGivesWayAtOnce_data() {
        QTest::addColumn<bool>("namesThisProcess");
        QTest::newRow("empty") << false;
        QTest::newRow("naming this process") << true;
    }
    void aLeftoverSettingsLockGivesWayAtOnce() {
        QFETCH(bool, namesThisProcess);
        QTemporaryDir dir;
        const auto path = dir.filePath("defaults.conf");
        const auto lockPath = path + QStringLiteral(".lock");
        QByteArray lockContent;
        if (namesThisProcess) {
            // `QLockFile` writes the lock's real contents, starting with this process's pid and a
            // newline. Leaving the block destroys `held`, which releases the lock, so the bytes
            // are rewritten below as a file no one holds.
            QLockFile held(lockPath);
            QVERIFY(held.tryLock(0));
            QFile written(lockPath);
            QVERIFY(written.open(QIODevice::ReadOnly));
            lockContent = written.readAll();
            QVERIFY(lockContent.startsWith(QByteArray::number(QCoreApplication::applicationPid()) + '\n'));
        }
        // For the "empty" row `lockContent` is still empty, so this creates a zero-byte lock file.
        QFile leftover(lockPath);
        QVERIFY(leftover.open(QIODevice::WriteOnly));
        leftover.write(lockContent);
        leftover.close();

        UserDefaults defaults(path);
        QElapsedTimer saving;
        saving.start();
        defaults.set("analyticsDistinctId", QStringLiteral("id-1"));
        // Only a wait for the lock to age takes this long.
        QVERIFY2(saving.elapsed() < 15000,
                 qPrintable(QStringLiteral("the save took %1 ms").arg(saving.elapsed())));
        // The leftover lock is gone after the save, and the value reached the file.
        QVERIFY(!QFile::exists(lockPath));
        QCOMPARE(UserDefaults(path).string("analyticsDistinctId"),
                 std::optional<QString>(QStringLiteral("id-1")));
    }

    // Eight bytes kept at most: a cut lands before the character, as the user sees characters,
    // that would cross the limit.
    void boundedTextCutsBeforeACharacter_data() {
        QTest::addColumn<QByteArray>("utf8");
        QTest::addColumn<QString>("expected");
        QTest::newRow("shorter") << QByteArray("abc") << QStringLiteral("abc");
        QTest::newRow("exactly the limit") << QByteArray("abcdefgh") << QStringLiteral("abcdefgh");
        // Nine one-byte characters with a limit of 8: the first eight are kept and the ellipsis is
        // added after them.
        QTest::newRow("one byte over") << QByteArray("abcdefghi") << QStringLiteral("abcdefgh…");
        QTest::newRow("two-byte character across the limit")
            << QByteArray("abcdefg\xc3\xa9") << QStringLiteral("abcdefg…");
        QTest::newRow("three-byte character across the limit")
            << QByteArray("abcdef\xe2\x82\xac") << QStringLiteral("abcdef…");
        QTest::newRow("four-byte character across the limit")
            << QByteArray("abcde\xf0\x9f\x98\x80z") << QStringLiteral("abcde…");
        QTest::newRow("four-byte character within the limit")
            << QByteArray("abcd\xf0\x9f\x98\x80z") << QStringLiteral("abcd\U0001F600…");
        // Each byte that is not UTF-8 is a replacement character of three bytes.
        QTest::newRow("not UTF-8") << QByteArray("ab\xff\xff\xff")
                                   << QStringLiteral("ab") + QString(2, QChar::ReplacementCharacter) +
                                          QStringLiteral("…");
        // A cut between the characters of what the user sees as one goes back before all of them.
        QTest::newRow("combining mark after the limit")
            << QByteArray("abcdefge\xcc\x81") << QStringLiteral("abcdefg…");
        QTest::newRow("combining mark within the limit, another after it")
            << QByteArray("abcde\xcc\x81\xcc\x88") << QStringLiteral("abcd…");
        QTest::newRow("skin tone after the limit")
            << QByteArray("abcd\xf0\x9f\x91\x8b\xf0\x9f\x8f\xbd") << QStringLiteral("abcd…");
        QTest::newRow("joined emoji across the limit")
            << QByteArray("ab\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb") << QStringLiteral("ab…");
        QTest::newRow("flag across the limit")
            << QByteArray("a\xf0\x9f\x87\xab\xf0\x9f\x87\xb7") << QStringLiteral("a…");
        QTest::newRow("whole emoji before the limit")
            << QByteArray("\xf0\x9f\x91\x8b\xf0\x9f\x8f\xbdz") << QStringLiteral("\U0001F44B\U0001F3FD…");
    }
    void boundedTextCutsBeforeACharacter() {
        QFETCH(QByteArray, utf8);
        QFETCH(QString, expected);
        // The byte-view and string overloads must agree on every row.
        QCOMPARE(boundedText(QByteArrayView(utf8), 8), expected);
        QCOMPARE(boundedText(QString::fromUtf8(utf8), 8), expected);
    }

    // A body is named instead of shown when any of it, however far in, is not UTF-8.
    void boundedTextOrNamesABodyThatIsNotText_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        // Each "ünïcode " is 10 bytes (two 2-byte letters and six 1-byte characters), so the body
        // is 1,024,000 bytes.
        const QByteArray megabyte = QByteArray("ünïcode ").repeated(100 * 1024);
        // With a limit of 9, "ünïcode" is exactly 9 bytes and the following space would cross it.
        QTest::newRow("text, cut") << megabyte << QStringLiteral("ünïcode") + QStringLiteral("…");
        QTest::newRow("not UTF-8 at the start") << "\xff" + megabyte << QStringLiteral("named");
        // A lone lead byte at the very end must still make the whole body be named, so the check
        // reads all of it, not just the part that is shown.
        QTest::newRow("not UTF-8 a megabyte in") << megabyte + "\xc3" << QStringLiteral("named");
        QTest::newRow("a character across two checked pieces is text")
            << QByteArray(64 * 1024 - 1, 'a') + "\xe2\x82\xac" << QStringLiteral("aaaaaaaaa…");
        // An empty body gives an empty string, not the name.
        QTest::newRow("empty") << QByteArray() << QString();
    }
    void boundedTextOrNamesABodyThatIsNotText() {
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        QCOMPARE(boundedTextOr(body, QStringLiteral("named"), 9), expected);
    }

    // Every line reaches every sink installed, whichever thread logs it; a sink removed (and
    // destroyed) is called no more.
    void logSinksGetEveryLineWhileInstalled() {
        LogCapture outer;
        QStringList expected;
        {
            // The inner capture is destroyed at the end of this block, before "after" is logged,
            // so only the outer capture sees that line.
            LogCapture inner;
            std::vector<std::unique_ptr<QThread>> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back(QThread::create([t] {
                    for (int i = 0; i < 50; ++i) {
                        // Four threads times 50 lines give 200 lines, each different, so a lost or
                        // doubled line shows up in the comparison.
                        logLine(QStringLiteral("line %1.%2").arg(t).arg(i));
                    }
                }));
                threads.back()->start();
                for (int i = 0; i < 50; ++i) {
                    expected << QStringLiteral("line %1.%2").arg(t).arg(i);
                }
            }
            for (auto& thread : threads) {
                // All threads are joined before the lines are read, so every line has been logged
                // by then.
                QVERIFY(thread->wait(10000));
            }
            auto got = inner.lines();
            // Lines from different threads interleave in no fixed order, so both lists are sorted
            // before comparing.
            got.sort();
            expected.sort();
            QCOMPARE(got, expected);
        }
        logLine(QStringLiteral("after"));
        auto all = outer.lines();
        // "after" is logged once all threads have ended, so it is the outer capture's last line;
        // what remains must be the same 200 lines.
        QCOMPARE(all.takeLast(), QStringLiteral("after"));
        all.sort();
        QCOMPARE(all, expected);
    }

    void notificationsReachObserversOfTheirNameWhileTheContextLives() {
        NotificationCenter center;
        int dismissals = 0;
        auto* context = new QObject;
        // The observer is tied to `context`; deleting it must stop later deliveries.
        center.addObserver("brisolDismissPanel", context, [&] { ++dismissals; });
        center.post("brisolDismissPanel");
        center.post("somethingElse");
        delete context;
        center.post("brisolDismissPanel");
        // Only the first post counts: the second has another name, and the third comes after the
        // context is deleted.
        QCOMPARE(dismissals, 1);
    }
};

// Creates a QCoreApplication, with no GUI, and runs every private slot of `SupportTests` as a
// test.
QTEST_GUILESS_MAIN(SupportTests)
#include "SupportTests.moc"
