/*
 * Tests the path of a diagnostic record from memory to disk and back out. A record is cut down to
 * known words and non-negative numbers when it becomes JSON, the service stores it in a file of
 * its own, and reading applies the checks again before a preview or a merge with the runtime logs
 * is built. The file tests share a fixture whose settable clock drives both file names and
 * pruning, so expected names and ages are exact. The last test covers the separate upload preview,
 * which validates its version and state when constructed.
 */
#include "app/services/diagnostics_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/base/errors.h"
#include "app/services/diagnostic_record.h"
#include "app/services/diagnostics_upload_preview.h"
#include "app/services/runtime_logs.h"

namespace pyxol {
namespace {

constexpr qint64 second = 1000000;
constexpr qint64 day = 86400 * second;
// 2027-01-15T08:00:00Z
constexpr qint64 fixedNow = 1800000000 * second;

// The target's folder must exist, since QFile does not create one. A failed assertion here leaves
// only this helper, so the calling test records the failure and runs on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Ordered JSON keeps insertion order, so comparing the dumped text also checks the order of the
// members.
std::string dump(const nlohmann::ordered_json& json) {
    return json.dump();
}

TEST(DiagnosticRecordSafeJson, KeepsKnownWordsAndNonNegativeNumbersOnly) {
    DiagnosticRecord plain;
    plain.component = "app";
    plain.stage = "connect";
    plain.safeCode = "failed";
    EXPECT_EQ(dump(plain.toSafeJson()),
              R"({"timestamp":"1970-01-01T00:00:00.000Z","component":"app","stage":"connect",)"
              R"("safeCode":"failed"})");

    DiagnosticRecord outside;
    outside.timestampMicros = fixedNow + 123456;
    outside.component = "xray";
    outside.stage = "Connect";  // words are case-sensitive
    outside.safeCode = "dial https://sub.example/x failed";
    // Zero is a valid duration and must be written, while the -1 below makes its member disappear.
    outside.durationMs = 0;
    outside.generation = -1;
    outside.networkEpoch = 7;
    EXPECT_EQ(dump(outside.toSafeJson()),
              R"({"timestamp":"2027-01-15T08:00:00.123456Z","component":"redacted",)"
              R"("stage":"redacted","safeCode":"redacted","durationMs":0,"networkEpoch":7})");

    DiagnosticRecord numbers = DiagnosticRecord::now("storage", "recovery", "native_unavailable");
    numbers.durationMs = -1;
    numbers.generation = 3;
    const auto json = numbers.toSafeJson();
    EXPECT_FALSE(json.contains("durationMs"));
    EXPECT_EQ(json["generation"], 3);
    EXPECT_EQ(json["safeCode"], "native_unavailable");
}

TEST(DiagnosticRecordTimestamp, ParsesIsoDateTimesAndRefusesTheRest) {
    struct Case {
        const char* text;
        std::optional<qint64> micros;
    };
    // The range is judged after conversion to UTC: 00:30 at +01:00 on the first day of year 1
    // falls into the year before, and 23:30 at -01:00 on the last day of 9999 falls into year
    // 10000. Offsets are applied, so 11:30 at +03:30 and 03:00 at -0500 both mean 08:00 UTC. A
    // seventh decimal is cut off, not rounded: .1234567 gives 123456.
    const Case cases[] = {
        {"2027-01-15T08:00:00.000Z", fixedNow},
        {"2027-01-15T08:00:00.123456Z", fixedNow + 123456},
        {"2027-01-15T08:00:00.1234567Z", fixedNow + 123456},
        {"2027-01-15 08:00:00Z", fixedNow},
        {"2027-01-15T11:30:00+03:30", fixedNow},
        {"2027-01-15T03:00-0500", fixedNow},
        {"20270115T080000Z", fixedNow},
        {"2027-02-30T00:00:00Z", std::nullopt},
        {"2027-01-15T24:00:00Z", std::nullopt},
        {"2027-01-15T08:00:00Z\n", std::nullopt},
        {"0001-01-01T00:30:00+01:00", std::nullopt},
        {"9999-12-31T23:30:00-01:00", std::nullopt},
        {"9999-12-31T23:59:59.999999Z", 253402300799999999},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseIsoTimestampMicros(QString::fromLatin1(c.text)), c.micros) << c.text;
    }
    EXPECT_TRUE(parseIsoTimestampMicros("2027-01-15").has_value());  // local midnight
}

class DiagnosticsFiles : public ::testing::Test {
protected:
    QTemporaryDir temp;
    // Tests move this forward to let time pass. The service reads it through the callback, so a
    // service made earlier sees the change.
    qint64 now = fixedNow;
    QString dir() const { return temp.path() + QStringLiteral("/support/diagnostics"); }
    // The callback holds a pointer to the fixture, so the service must not outlive the test.
    DiagnosticsService make() {
        return DiagnosticsService(dir(), [this] { return now; });
    }
    // Rebuilds the name the service gives a record file: the clock reading in microseconds, then a
    // sequence number starting at 0.
    QString recordPath(qint64 micros, int sequence = 0) const {
        return dir() + QStringLiteral("/diagnostic-%1-%2.json").arg(micros).arg(sequence);
    }
};

TEST_F(DiagnosticsFiles, AppendWritesSafeRecordFilesThatPreviewReadsBack) {
    DiagnosticsService service = make();
    EXPECT_EQ(service.directory(), dir());
    EXPECT_EQ(service.preview().content.toStdString(),
              "{\n  \"schemaVersion\": 1,\n  \"records\": []\n}");

    DiagnosticRecord failed = DiagnosticRecord::now("app", "connect", "failed");
    // Set five seconds before the clock to tell two times apart: the file name takes the clock's
    // time, while the content keeps the record's own.
    failed.timestampMicros = fixedNow - 5 * second;
    service.append(failed);
    DiagnosticRecord other = failed;
    other.component = "xray";
    other.durationMs = 12;
    service.append(other);  // same microsecond: the sequence number tells them apart

    EXPECT_EQ(service.recordFiles(),
              (QStringList{QStringLiteral("diagnostic-%1-0.json").arg(fixedNow),
                           QStringLiteral("diagnostic-%1-1.json").arg(fixedNow)}));
    QFile first(recordPath(fixedNow, 0));
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.readAll().toStdString(), dump(failed.toSafeJson()));

    const DiagnosticPreview preview = service.preview();
    EXPECT_EQ(preview.content.toStdString(),
              "{\n  \"schemaVersion\": 1,\n  \"records\": [\n    {\n"
              "      \"timestamp\": \"2027-01-15T07:59:55.000Z\",\n"
              "      \"component\": \"app\",\n      \"stage\": \"connect\",\n"
              "      \"safeCode\": \"failed\"\n    },\n    {\n"
              "      \"timestamp\": \"2027-01-15T07:59:55.000Z\",\n"
              "      \"component\": \"redacted\",\n      \"stage\": \"connect\",\n"
              "      \"safeCode\": \"failed\",\n      \"durationMs\": 12\n    }\n  ]\n}");

    const QString exported = temp.path() + "/out/pyxol-diagnostics.json";
    // Exporting does not create missing folders; it reports the failure as a StateError, and the
    // same call works once the folder is there.
    EXPECT_THROW(preview.exportTo(exported), StateError);  // no such folder
    ASSERT_TRUE(QDir().mkpath(temp.path() + "/out"));
    preview.exportTo(exported);
    QFile out(exported);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(out.readAll()), preview.content);
}

TEST_F(DiagnosticsFiles, RecordsEditedOnDiskAreCheckedAgainWhenRead) {
    // Made before the files are written, because nothing else in this test creates the folder they
    // go into.
    DiagnosticsService service = make();
    // One day old is well inside the three-day limit, so a record missing from the result was
    // rejected for its content and not pruned for age.
    const qint64 t = fixedNow - day;
    // Words outside the vocabularies are redacted again and unknown members are dropped.
    writeFile(recordPath(t + 1),
              R"({"timestamp":"2027-01-14T11:00:00+03:00","component":"xray","stage":"connect",)"
              R"("safeCode":"vless://secret@host","durationMs":-4,"generation":2,)"
              R"("link":"https://sub.example/token"})");
    // Each of these is skipped whole.
    writeFile(recordPath(t + 2),
              R"({"timestamp":"yesterday","component":"app","stage":"connect","safeCode":"ok"})");
    // The byte 0xff cannot occur in UTF-8 text.
    writeFile(recordPath(t + 3),
              "{\"timestamp\":\"2027-01-14T08:00:00Z\",\"component\":\"\xff\","
              "\"stage\":\"connect\",\"safeCode\":\"ok\"}");
    // A fractional number rejects the whole record, whereas the -4 above costs just its own
    // member.
    writeFile(
        recordPath(t + 4),
        R"({"timestamp":"2027-01-14T08:00:00Z","component":"app","stage":"connect","safeCode":"ok","durationMs":1.5})");
    writeFile(
        recordPath(t + 5),
        R"({"timestamp":"2027-01-14T08:00:00Z","component":"app","stage":"connect","safeCode":"ok","generation":"2"})");
    writeFile(recordPath(t + 6),
              R"({"timestamp":"2027-01-14T08:00:00Z","component":"app","stage":"connect"})");
    writeFile(
        recordPath(t + 7),
        R"({"timestamp":"2027-01-14T08:00:00Z","component":"app","component":"app","stage":"connect","safeCode":"ok"})");
    writeFile(recordPath(t + 8), R"(["not","an","object"])");
    writeFile(recordPath(t + 9), "");
    // The one that passes, written last.
    writeFile(
        recordPath(t + 10),
        R"({"timestamp":"2027-01-14T08:00:00Z","component":"probe","stage":"probe","safeCode":"verified","networkEpoch":null})");

    const DiagnosticPreview preview = service.preview();
    // Ten files were written and two survive, t + 1 and t + 10, so bad files in between do not
    // stop the reading.
    ASSERT_EQ(preview.records.size(), 2u) << preview.content.toStdString();
    // The stamp is rewritten in UTC, 11:00 at +03:00 becoming 08:00; the negative duration and the
    // unknown link are gone.
    EXPECT_EQ(dump(preview.records[0]),
              R"({"timestamp":"2027-01-14T08:00:00.000Z","component":"redacted",)"
              R"("stage":"connect","safeCode":"redacted","generation":2})");
    EXPECT_EQ(dump(preview.records[1]),
              R"({"timestamp":"2027-01-14T08:00:00.000Z","component":"probe",)"
              R"("stage":"probe","safeCode":"verified"})");
    EXPECT_FALSE(preview.content.contains("secret"));
}

TEST_F(DiagnosticsFiles, PrunesByAgeAndTotalSizeOldestFirst) {
    ASSERT_TRUE(QDir().mkpath(dir()));
    // Five recent files of 2,000,010 bytes: 10,000,050 in all, so the oldest must go.
    for (int i = 0; i < 5; ++i) {
        // i = 0 is ten seconds old and i = 4 is six, so the first file written is the one to go.
        writeFile(recordPath(fixedNow - (10 - i) * second), QByteArray(2000010, ' '));
    }
    // Would upset the result if it were counted: the four kept records take 8,000,040 bytes, and
    // with these 3,000,000 the total would be 11,000,040, above the size that already costs a
    // file.
    writeFile(dir() + "/notes.txt", QByteArray(3000000, 'n'));
    writeFile(dir() + "/x-diagnostic-1-1.json", "{}");

    DiagnosticsService service = make();
    QStringList expected;
    for (int i = 1; i < 5; ++i) {
        expected << QStringLiteral("diagnostic-%1-0.json").arg(fixedNow - (10 - i) * second);
    }
    EXPECT_EQ(service.recordFiles(), expected);

    // Exactly three days old stays; a microsecond older, four days old, or an unreadable
    // stamp goes at the next preview.
    writeFile(recordPath(fixedNow - 3 * day), "{}");
    writeFile(recordPath(fixedNow - 3 * day - 1), "{}");
    writeFile(recordPath(fixedNow - 4 * day), "{}");
    // So many digits do not fit in 64 bits, and no age can be worked out from them.
    writeFile(dir() + "/diagnostic-99999999999999999999999-0.json", "{}");
    (void)service.preview();
    EXPECT_EQ(
        service.recordFiles(),
        QStringList{QStringLiteral("diagnostic-%1-0.json").arg(fixedNow - 3 * day)} + expected);

    // Time passes; the next append prunes what has aged out meanwhile.
    now += 1;
    // One microsecond has moved the three-day-old file past the limit. It goes and the new record
    // arrives, which keeps the count at five.
    service.append(DiagnosticRecord::now("app", "connect", "failed"));
    EXPECT_EQ(service.recordFiles().size(), 5);
    EXPECT_FALSE(service.recordFiles().contains(
        QStringLiteral("diagnostic-%1-0.json").arg(fixedNow - 3 * day)));

    EXPECT_TRUE(QFile::exists(dir() + "/notes.txt"));
    EXPECT_TRUE(QFile::exists(dir() + "/x-diagnostic-1-1.json"));
    service.clear();
    EXPECT_TRUE(service.recordFiles().isEmpty());
    EXPECT_TRUE(QFile::exists(dir() + "/notes.txt"));
    EXPECT_TRUE(QFile::exists(dir() + "/x-diagnostic-1-1.json"));
}

TEST_F(DiagnosticsFiles, MergedDocumentInterleavesBothLogsByTime) {
    DiagnosticsService service = make();
    DiagnosticRecord early = DiagnosticRecord::now("app", "connect", "failed");
    early.timestampMicros = fixedNow - 30 * second;
    DiagnosticRecord late = early;
    late.timestampMicros = fixedNow - 10 * second;
    late.safeCode = "timeout";
    service.append(late);  // written out of order: the merge sorts by time, not by file
    service.append(early);

    const QString logs = temp.path() + "/support/logs";
    RuntimeLogs runtime(logs);
    writeFile(
        runtime.previousPath(),
        R"({"timestamp":"2027-01-15T07:59:40.000Z","component":"xray","stage":"runtime","safeCode":"middle"})"
        "\n");
    // Words such as sing-box and the extra member n come out unchanged below, so runtime lines do
    // not go through the redaction that diagnostic records get.
    writeFile(
        runtime.currentPath(),
        R"({"timestamp":"2027-01-15T07:59:59.500250Z","component":"app","stage":"runtime","safeCode":"last","n":2})"
        "\n"
        R"({"timestamp":"2027-01-15T07:59:20.000Z","component":"sing-box","stage":"runtime","safeCode":"first"})"
        "\n");

    // The diagnostic records slot in at :30 and :50 between runtime lines at :20, :40 and :59.5,
    // although the later one was stored first.
    EXPECT_EQ(
        service.mergedLogDocument(runtime).toStdString(),
        R"({"schemaVersion":1,"records":[)"
        R"({"timestamp":"2027-01-15T07:59:20.000Z","component":"sing-box","stage":"runtime","safeCode":"first"},)"
        R"({"timestamp":"2027-01-15T07:59:30.000Z","component":"app","stage":"connect","safeCode":"failed"},)"
        R"({"timestamp":"2027-01-15T07:59:40.000Z","component":"xray","stage":"runtime","safeCode":"middle"},)"
        R"({"timestamp":"2027-01-15T07:59:50.000Z","component":"app","stage":"connect","safeCode":"timeout"},)"
        R"({"timestamp":"2027-01-15T07:59:59.500250Z","component":"app","stage":"runtime","safeCode":"last","n":2}]})");
}

TEST(DiagnosticsUploadPreview, ChecksVersionAndStateAndKeepsMemberOrder) {
    struct Case {
        const char* version;
        const char* state;
        bool accepted;
    };
    // A number may have up to three digits, so 200 passes and 1234 does not. The suffix after the
    // dash may have 24 characters: a to x passes, a to y is one too long.
    const Case cases[] = {
        {"1.2.3", "connected", true},
        {"1.2.3+45", "idle", true},
        {"0.10.200-beta.1", "error", true},
        {"1.2.3-abcdefghijklmnopqrstuvwx", "connecting", true},
        {"1.2.3-abcdefghijklmnopqrstuvwxy", "connecting", false},
        {"1.2", "idle", false},
        {"1.2.3.4", "idle", false},
        {"1234.0.0", "idle", false},
        {"1.2.3+", "idle", false},
        {"1.2.3\n", "idle", false},
        {"", "idle", false},
        {"1.2.3", "protected_failure", false},
        {"1.2.3", "Connected", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " / " + c.state);
        if (c.accepted) {
            EXPECT_NO_THROW(DiagnosticsUploadPreview(c.version, true, false, c.state));
        } else {
            // Caught by hand because the message matters as well as the type. An exception of
            // another type is not caught here and fails the test.
            try {
                DiagnosticsUploadPreview(c.version, true, false, c.state);
                ADD_FAILURE() << "accepted";
            } catch (const ArgumentError& e) {
                EXPECT_STREQ(e.what(), "Invalid diagnostic upload");
            }
        }
    }
    // The two flags become dnsOk and httpsOk in that order; giving them different values exposes a
    // swap. The consent member is true without being passed in.
    const DiagnosticsUploadPreview preview("1.2.3", true, false, "connected");
    EXPECT_EQ(preview.content().toStdString(),
              "{\n  \"platform\": \"linux\",\n  \"appVersion\": \"1.2.3\",\n"
              "  \"coreVersion\": \"26.3.27\",\n  \"state\": \"connected\",\n"
              "  \"errorCode\": \"\",\n  \"dnsOk\": true,\n  \"httpsOk\": false,\n"
              "  \"consent\": true\n}");
}

}  // namespace
}  // namespace pyxol
