/*
 * GoogleTest cases that pin down how RuntimeLogs cleans text, stamps it and keeps it on disk in
 * two files, a current one and a previous one. The first groups call redact() and
 * formatTimestamp() as pure functions over tables of input and expected output. The rest use a
 * fixture with a fresh temporary directory and follow records from append() or a sink, through a
 * queue of pending writes, into JSON lines that are read back raw or through records(). Because
 * writing is deferred, a test has to wait for the queue, clear the log or destroy it before it
 * looks at the files.
 */
#include "app/services/runtime_logs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace pyxol {
namespace {

// The ASSERT macros need a void function and leave only this helper on failure, so the calling
// test carries on with the failure recorded. The file closes when it goes out of scope, which
// flushes the bytes before the caller goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A file that cannot be opened gives the same empty result as an empty file, so callers check for
// expected content or a line count to tell the two apart.
QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Appended records may still be queued when append() returns. Reading the files without this wait
// would race with the writing; the ten seconds bound a hang instead of a normal run.
void settle(RuntimeLogs& logs) {
    ASSERT_TRUE(test::runWithin(logs.pendingWrites(), 10s));
}

// Each row is a whole-string comparison, so text around a mask must survive unchanged. An id is
// masked only in its hyphenated form and as a separate word: upper case matches, but 32 bare hex
// digits or a leading "x" prevent it. A "://" with nothing after it is not a link.
TEST(RuntimeLogsRedact, MasksEscapesLinksAndIds) {
    struct Case {
        QString input;
        QString expected;
    };
    const Case cases[] = {
        {"GET https://sub.example.com/api/v1/sub?token=abc&x=1 failed", "GET [url] failed"},
        {"import vless://7f3e@host.example:443?type=tcp&security=tls#My%20Server now",
         "import [url] now"},
        {"ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388 trojan://pw@h:443 hy2+x://a",
         "[url] [url] [url]"},
        {"HTTP://UPPER.example/X", "[url]"},
        // The link ends at white space, angle brackets and both kinds of quote.
        {"a \"http://x.y/z\" b <socks://u@h:1> 'http://q/r'", "a \"[url]\" b <[url]> '[url]'"},
        {"tab\thttp://a/b\tend", "tab\t[url]\tend"},
        {"no scheme host.example/path://", "no scheme host.example/path://"},
        {"id 123e4567-e89b-12d3-a456-426614174000 used", "id [id] used"},
        {"ID 123E4567-E89B-12D3-A456-426614174000.", "ID [id]."},
        {"hex 123e4567e89b12d3a456426614174000 stays",
         "hex 123e4567e89b12d3a456426614174000 stays"},
        {"glued x123e4567-e89b-12d3-a456-426614174000",
         "glued x123e4567-e89b-12d3-a456-426614174000"},
        {"\x1b[31mred\x1b[0m and \x1b[1;32mgreen\x1b[m", "red and green"},
        // Escapes go first, so a coloured link is still one link.
        {"see http://a\x1b[0m.example/p", "see [url]"},
        {"\x1b[0m\x1b[31;1m", ""},
        {"Привет, мир", "Привет, мир"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RuntimeLogs::redact(c.input), c.expected) << c.input.toStdString();
    }
}

// Lines as the cores and the application print them. Secrets go; server addresses, ports,
// methods and what happened stay, since they are what a user reads to find a fault.
TEST(RuntimeLogsRedact, MasksSecretsInCoreLinesAndKeepsServerAddresses) {
    struct Case {
        QString input;
        QString expected;
    };
    // The field name stays and only its value is masked. In JSON the mask is quoted even for a
    // bare number, so "auth": 12345 becomes "auth": "[secret]" and the fragment still parses; an
    // escaped quote does not end the value. Unquoted values stop at a space or "&", which is why
    // auth=tok&x=1 keeps "&x=1". Names match in any case but not inside longer words such as
    // "bypass".
    const Case cases[] = {
        // Plain core output passes untouched.
        {"Xray 1.8.4 (Xray, Penetrates Everything.) Custom (go1.21.1 linux/amd64)",
         "Xray 1.8.4 (Xray, Penetrates Everything.) Custom (go1.21.1 linux/amd64)"},
        {"2026/12/14 11:02:03 [Info] [2771263127] proxy/trojan: tunneling request to "
         "tcp:www.example.com:443 via 203.0.113.10:443",
         "2026/12/14 11:02:03 [Info] [2771263127] proxy/trojan: tunneling request to "
         "tcp:www.example.com:443 via 203.0.113.10:443"},
        {"2026/12/14 11:02:05 127.0.0.1:51234 accepted tcp:example.org:443 [socks -> proxy]",
         "2026/12/14 11:02:05 127.0.0.1:51234 accepted tcp:example.org:443 [socks -> proxy]"},
        {"ERROR[0012] [3623479532 61ms] outbound/hysteria2[proxy]: authentication failed, status "
         "code: 404",
         "ERROR[0012] [3623479532 61ms] outbound/hysteria2[proxy]: authentication failed, status "
         "code: 404"},
        // Configuration fragments that a core echoes in its errors.
        {R"(infra/conf: failed to build outbound > {"address":"198.51.100.7","port":8388,)"
         R"("method":"aes-256-gcm","password":"hunter2 \"quoted\""})",
         R"(infra/conf: failed to build outbound > {"address":"198.51.100.7","port":8388,)"
         R"("method":"aes-256-gcm","password":"[secret]"})"},
        {R"({"type": "hysteria2", "server": "198.51.100.9", "server_port": 443, "auth": 12345})",
         R"({"type": "hysteria2", "server": "198.51.100.9", "server_port": 443, "auth": "[secret]"})"},
        {R"("secretKey": "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=", "mtu": 1420)",
         R"("secretKey": "[secret]", "mtu": 1420)"},
        {R"(&{Address:198.51.100.7 Port:443 Password:hunter2 Flow:})",
         R"(&{Address:198.51.100.7 Port:443 Password:[secret] Flow:})"},
        {"proxy/socks: user alice pass=hunter2 from 127.0.0.1:5555 rejected",
         "proxy/socks: user alice pass=[secret] from 127.0.0.1:5555 rejected"},
        {"PASSWORD: 's3cr3t' auth=tok&x=1", "PASSWORD: [secret] auth=[secret]&x=1"},
        // Share links go whole, also where a quote or a space in the password ends the link
        // before the rest of the password.
        {R"(dial trojan://pa"ss word@198.51.100.7:443 failed)", "dial [url] failed"},
        {"ss://YWVzLTI1Ni1nY206cGFzcw@198.51.100.7:8388#Home", "[url]"},
        // Words that only look like the fields stay.
        {"bypass: 3 domains, authentication required, passthrough on",
         "bypass: 3 domains, authentication required, passthrough on"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RuntimeLogs::redact(c.input), c.expected) << c.input.toStdString();
    }
}

TEST(RuntimeLogsRedact, CutsBeforeRedactingSoAHalfLinkIsStillMasked) {
    const QString head(4080, QLatin1Char('a'));
    // The link crosses the cut; text after it would survive if masking came first.
    QString text = head + QStringLiteral(" https://provider.example/subscription/abc tail ");
    // The padding takes the text far past the cut, so any "tail" or "z" in the result would show
    // that masking had shortened the text before it was cut.
    text += QString(10000 - text.size(), QLatin1Char('z'));
    ASSERT_EQ(text.size(), 10000);
    EXPECT_EQ(RuntimeLogs::redact(text), head + QStringLiteral(" [url]"));
    // A pair cut in half, or a stray surrogate, is replaced rather than fed to the expressions.
    const QString pairs = QString(4095, QLatin1Char('p')) + QString::fromUcs4(U"\U0001F600");
    // The emoji takes two UTF-16 units, at positions 4,096 and 4,097, so the cut keeps only its
    // first half, which becomes U+FFFD.
    EXPECT_EQ(RuntimeLogs::redact(pairs), QString(4095, QLatin1Char('p')) + QChar(0xFFFD));
    // Covers a lone low surrogate, and a high surrogate followed by a valid pair. Only the
    // unpaired halves are replaced; the emoji after 0xD800 must stay whole.
    const QString stray = QStringLiteral("a") + QChar(0xDC00) + QStringLiteral(" http://x/y ") +
                          QChar(0xD800) + QString::fromUcs4(U"\U0001F600");
    EXPECT_EQ(RuntimeLogs::redact(stray), QStringLiteral("a") + QChar(0xFFFD) +
                                              QStringLiteral(" [url] ") + QChar(0xFFFD) +
                                              QString::fromUcs4(U"\U0001F600"));
    // Exactly the first 4,096 code units survive when nothing is masked.
    EXPECT_EQ(RuntimeLogs::redact(QString(10000, QLatin1Char('b'))).size(), 4096);
}

// Three fraction digits are the minimum, padded with zeros, and six appear when the microseconds
// below the millisecond are not zero: 123,000 µs prints as .123, 123,456 µs as .123456 and 1 µs as
// .000001.
TEST(RuntimeLogsTimestamp, MillisecondsAlwaysMicrosecondsOnlyWhenSet) {
    using std::chrono::microseconds;
    using std::chrono::system_clock;
    struct Case {
        qint64 micros;
        const char* expected;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1'700'000'000'123'000, "2023-11-14T22:13:20.123Z"},
        {1'700'000'000'123'456, "2023-11-14T22:13:20.123456Z"},
        {1'700'000'000'000'001, "2023-11-14T22:13:20.000001Z"},
        {1'700'000'000'005'000, "2023-11-14T22:13:20.005Z"},
    };
    for (const Case& c : cases) {
        // The implicit conversion from microseconds compiles only where the system clock ticks at
        // least that finely, so no digits are lost on the way in.
        EXPECT_EQ(RuntimeLogs::formatTimestamp(system_clock::time_point(microseconds(c.micros))),
                  QString::fromLatin1(c.expected));
    }
}

// GoogleTest builds a new fixture for each test, so no files carry over. Neither "support" nor
// "logs" exists at first, so the RuntimeLogs constructor has to create both levels.
class RuntimeLogsFiles : public ::testing::Test {
protected:
    QTemporaryDir temp;
    QString dir() const { return temp.path() + QStringLiteral("/support/logs"); }
};

TEST_F(RuntimeLogsFiles, WritesOneOrderedRecordPerLineAndIgnoresWhatIsNotLogged) {
    RuntimeLogs logs(dir());
    ASSERT_TRUE(QFileInfo(dir()).isDir());

    // The first four calls must leave no trace: an unknown component, a known one in the wrong
    // case, blank text, and text that is empty once its escapes are stripped.
    logs.append("core", "unknown component");
    logs.append("APP", "wrong case");
    logs.append("app", "   \t\n ");
    logs.append("xray", "\x1b[32m\x1b[0m");
    logs.append("app", "Application started (linux)");
    logs.append("sing-box",
                "  line with \"quotes\" and \\ and 123e4567-e89b-12d3-a456-426614174000\n");
    logs.append("xray", "dial vless://x@y:1 ok");
    settle(logs);

    const QList<QByteArray> lines = readAll(logs.currentPath()).split('\n');
    ASSERT_EQ(lines.size(), 4);  // three records, each ended by LF
    EXPECT_TRUE(lines[3].isEmpty());
    // The pattern fixes the key order as well as the format, and its anchors reject anything
    // before or after the object.
    static const char* const pattern =
        R"re(^\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?Z",)re"
        R"re("component":"([a-z-]+)","stage":"runtime","safeCode":"(.*)"\}$)re";
    const QRegularExpression shape(QString::fromUtf8(pattern));
    const char* components[] = {"app", "sing-box", "xray"};
    // These are the raw bytes of the file, so quotes, backslashes and the newline are still JSON
    // escapes. The escaped newline is what keeps a record on one line. Leading spaces and the
    // trailing newline belong to the message and are not trimmed.
    const char* codes[] = {"Application started (linux)",
                           R"(  line with \"quotes\" and \\ and [id]\n)", "dial [url] ok"};
    for (int i = 0; i < 3; ++i) {
        const auto match = shape.match(QString::fromUtf8(lines[i]));
        ASSERT_TRUE(match.hasMatch()) << lines[i].toStdString();
        // Group 1 is the optional microseconds, so the component is group 2 and the message group
        // 3.
        EXPECT_EQ(match.captured(2), QLatin1String(components[i]));
        EXPECT_EQ(match.captured(3), QString::fromUtf8(codes[i]));
    }

    const QList<QVariantMap> records = logs.records();
    ASSERT_EQ(records.size(), 3);
    // Reading through records() undoes the JSON escapes, so the real quote, backslash and newline
    // come back, while the id stays masked.
    EXPECT_EQ(records[1].value("safeCode").toString(), "  line with \"quotes\" and \\ and [id]\n");
    EXPECT_EQ(records[1].keys().size(), 4);
    EXPECT_EQ(logs.pendingBytes(), 0);
}

TEST_F(RuntimeLogsFiles, RotatesWhenTheCurrentFileWouldPassOneMebibyte) {
    RuntimeLogs logs(dir());
    // One mebibyte is 1,048,576 bytes, so a file of 1,048,000 leaves room for 576. The record
    // below needs more than that with its 510 letters and the JSON around them.
    const QByteArray old = QByteArray(1048000 - 1, 'x') + '\n';
    // The file is put in place after the log was constructed, so the size check has to reflect
    // what is on disk, not what was there at construction.
    writeFile(logs.currentPath(), old);
    writeFile(logs.previousPath(), "{\"older\":\"gone\"}\n");

    logs.append("app", QString(510, QLatin1Char('r')));
    settle(logs);

    const QByteArray current = readAll(logs.currentPath());
    // The JSON around an "app" message takes 91 bytes including the LF, or 94 with microseconds,
    // which makes 601 or 604 in total. The range allows for either.
    EXPECT_GE(current.size(), 600);
    EXPECT_LE(current.size(), 610);
    EXPECT_EQ(current.count('\n'), 1);
    // Rotation replaces the earlier previous file instead of adding to it, so the "older" record
    // is gone.
    EXPECT_EQ(readAll(logs.previousPath()), old);

    // Below the limit the record is appended to the current file.
    logs.append("app", "second");
    settle(logs);
    EXPECT_EQ(readAll(logs.currentPath()).count('\n'), 2);
    EXPECT_EQ(readAll(logs.previousPath()).size(), old.size());
}

TEST_F(RuntimeLogsFiles, ARecordIsLostWhenRotationFailsAndTheCapHolds) {
    RuntimeLogs logs(dir());
    // Only 75 bytes remain below the limit, less than the JSON around even an empty message, so
    // every append here needs a rotation.
    const QByteArray old = QByteArray(1048501 - 1, 'x') + '\n';
    writeFile(logs.currentPath(), old);
    // A directory in the previous file's place can be neither deleted nor replaced.
    ASSERT_TRUE(QDir().mkpath(logs.previousPath() + "/blocked"));

    for (int i = 0; i < 3; ++i)
        logs.append("app", QStringLiteral("record %1 that does not fit").arg(i));
    settle(logs);
    // The current file must be byte for byte the same: dropping records is preferred to growing
    // past the cap or truncating what is already there.
    EXPECT_EQ(readAll(logs.currentPath()), old);
    EXPECT_TRUE(QFileInfo(logs.previousPath()).isDir());
    // Dropped records must also leave the pending count, or it would never return to zero.
    EXPECT_EQ(logs.pendingBytes(), 0);

    // Once the way is clear, the next record rotates as usual.
    ASSERT_TRUE(QDir(logs.previousPath()).removeRecursively());
    logs.append("app", "after");
    settle(logs);
    EXPECT_EQ(readAll(logs.previousPath()), old);
    EXPECT_EQ(readAll(logs.currentPath()).count('\n'), 1);
}

TEST_F(RuntimeLogsFiles, RecordsReadsWhatItCanAndSkipsTheRest) {
    RuntimeLogs logs(dir());
    EXPECT_TRUE(logs.records().isEmpty());

    // The last record has no line ending and still counts.
    writeFile(logs.previousPath(), "{\"safeCode\":\"p1\"}\n{\"safeCode\":\"p2\"}");
    ASSERT_EQ(logs.records().size(), 2);

    // Only JSON objects are accepted, so the broken text, the array, the bare string and the empty
    // line are skipped. The object that repeats the key "a" is skipped too; had it been taken, an
    // empty code would show up in the list. CRLF and a trailing CR do no harm.
    writeFile(logs.currentPath(),
              "{\"safeCode\":\"c1\"}\r\n{broken\r[1,2]\n\n\"text\"\n{\"a\":1,\"a\":2}\n"
              "{\"safeCode\":\"c2\",\"n\":{\"deep\":[1]}}\r");
    QStringList codes;
    for (const QVariantMap& r : logs.records())
        codes << r.value("safeCode").toString();
    // Records from the previous file come first, which keeps the oldest at the front.
    EXPECT_EQ(codes, (QStringList{"p1", "p2", "c1", "c2"}));

    // A file that is not UTF-8 contributes nothing; the other one is still read.
    writeFile(logs.previousPath(), "{\"safeCode\":\"\xff\xfe\"}\n");
    codes.clear();
    for (const QVariantMap& r : logs.records())
        codes << r.value("safeCode").toString();
    EXPECT_EQ(codes, (QStringList{"c1", "c2"}));
}

TEST_F(RuntimeLogsFiles, ClearWaitsForEarlierWritesThenRemovesBothFiles) {
    RuntimeLogs logs(dir());
    writeFile(logs.previousPath(), "{\"safeCode\":\"old\"}\n");
    for (int i = 0; i < 200; ++i)
        logs.append("xray", QStringLiteral("line %1").arg(i));
    // There is deliberately no settle() before this: a write that ran after the removal would
    // create the current file again and fail the checks below.
    ASSERT_TRUE(test::runWithin(logs.clearAsync(), 10s));
    EXPECT_FALSE(QFile::exists(logs.currentPath()));
    EXPECT_FALSE(QFile::exists(logs.previousPath()));
    EXPECT_TRUE(logs.records().isEmpty());
    EXPECT_EQ(logs.pendingBytes(), 0);

    // The log goes on after a clear.
    logs.append("app", "after");
    settle(logs);
    EXPECT_EQ(logs.records().size(), 1);
}

TEST_F(RuntimeLogsFiles, KeepsGoingSilentlyWhenTheDirectoryIsLost) {
    enum class Loss { removed, replacedByFile, readOnly };
    for (Loss loss : {Loss::removed, Loss::replacedByFile, Loss::readOnly}) {
        SCOPED_TRACE(static_cast<int>(loss));
        const QString where = temp.path() + QStringLiteral("/lost%1").arg(static_cast<int>(loss));
        RuntimeLogs logs(where);
        // Writing one record first means that each loss hits a log that was already working, not
        // one that never started.
        logs.append("app", "before");
        settle(logs);
        switch (loss) {
            case Loss::removed:
                ASSERT_TRUE(QDir(where).removeRecursively());
                break;
            case Loss::replacedByFile:
                ASSERT_TRUE(QDir(where).removeRecursively());
                writeFile(where, "not a directory");
                break;
            case Loss::readOnly:
                ASSERT_TRUE(
                    QFile::setPermissions(where, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
                break;
        }
        for (int i = 0; i < 20; ++i)
            logs.append("app", QStringLiteral("after %1").arg(i));
        settle(logs);
        EXPECT_EQ(logs.pendingBytes(), 0);
        (void)logs.records();
        // Clearing has to finish even when there is nothing to remove or removal is not permitted.
        EXPECT_TRUE(test::runWithin(logs.clearAsync(), 10s));
        if (loss == Loss::readOnly) {
            // Write permission is restored so that the temporary directory can delete its contents
            // at the end.
            QFile::setPermissions(
                where, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            // Permission bits do not bind root, so the count is checked only for other users. For
            // them "before" must be the sole record: neither the twenty appends nor the clear
            // changed the file.
            if (geteuid() != 0) {
                EXPECT_EQ(logs.records().size(), 1);  // root writes anyway
            }
        } else {
            EXPECT_TRUE(logs.records().isEmpty());
        }
    }
}

// Covers a directory that would have to be made beneath a regular file, and a path that is itself
// a regular file. Unlike the later losses tested above, these make the constructor throw.
TEST_F(RuntimeLogsFiles, OnlyAFailedDirectoryCreationReachesTheCreator) {
    writeFile(temp.path() + QStringLiteral("/file"), "x");
    EXPECT_THROW(RuntimeLogs(temp.path() + QStringLiteral("/file/logs")), StateError);
    EXPECT_THROW(RuntimeLogs(temp.path() + QStringLiteral("/file")), StateError);
}

TEST_F(RuntimeLogsFiles, SinkOutlivesTheLogAndQueuedRecordsAreKept) {
    auto logs = std::make_unique<RuntimeLogs>(dir());
    LogSink sink = logs->sink();
    for (int i = 0; i < 100; ++i)
        sink("app", QStringLiteral("queued %1").arg(i));
    // The path is copied now because the object is gone when the file is read.
    const QString current = logs->currentPath();
    // Destruction has to write out the queue before it returns, since the file is read below
    // without any further wait.
    logs.reset();
    // The sink must remain callable without its log and drop the record, so the count stays at 100
    // and does not become 101.
    sink("app", "after the log is gone");
    EXPECT_EQ(readAll(current).count('\n'), 100);
}

}  // namespace
}  // namespace pyxol
