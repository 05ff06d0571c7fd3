/*
 * Converts diagnostic events to and from JSON while letting only fixed vocabulary out as text.
 * DiagnosticRecord::now and fromJson fill a record without checking its words; toSafeJson is where
 * unknown words are replaced and negative numbers dropped. Times are held as microseconds since
 * the Unix epoch, and parseIsoTimestampMicros turns the ISO text that fromJson reads into that
 * form. The word lists are constant, so records share no changing state.
 */
#include "app/services/diagnostic_record.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <QTime>

#include <array>
#include <chrono>
#include <limits>

#include "app/services/runtime_logs.h"

namespace pyxol {

namespace {

// The length in the type must equal the number of words, here and in the two lists below. Too
// small does not compile; too large leaves null pointers at the end, which would make an empty
// word count as known.
constexpr std::array<const char*, 7> components = {"app",   "native",  "core",   "import",
                                                   "probe", "backend", "storage"};

constexpr std::array<const char*, 12> stages = {"startup",    "validate",   "import",  "connect",
                                                "disconnect", "probe",      "refresh", "migration",
                                                "export",     "permission", "cleanup", "recovery"};

// A code missing from this list is still accepted by now and fromJson but is written out as
// "redacted", so a new code has to be added here to be visible in the output.
constexpr std::array<const char*, 27> safeCodes = {"ok",
                                                   "cancelled",
                                                   "timeout",
                                                   "deadline",
                                                   "network_failure",
                                                   "permission_denied",
                                                   "unsupported",
                                                   "core_failure",
                                                   "validation_failed",
                                                   "storage_failure",
                                                   "backend_unavailable",
                                                   "invalid_signature",
                                                   "inconclusive",
                                                   "verified",
                                                   "failed",
                                                   "route_unconfirmed_or_changed",
                                                   "one_endpoint_unavailable",
                                                   "all_endpoints_unavailable",
                                                   "response_limit",
                                                   "decoded_limit",
                                                   "non_public_address",
                                                   "cross_origin_redirect",
                                                   "malformed_response",
                                                   "document_expired_or_future",
                                                   "replay_or_version_fork",
                                                   "protected_failure",
                                                   "native_unavailable"};

// Exact and case-sensitive: "Core" is not "core". The length is deduced, so one function serves
// all three lists.
template <std::size_t N>
bool contains(const std::array<const char*, N>& words, const QString& word) {
    for (const char* w : words) {
        if (word == QLatin1String(w))
            return true;
    }
    return false;
}

// The replacement is itself in none of the lists, so a record that is read back and written again
// still says "redacted".
std::string safeWord(bool known, const QString& word) {
    return known ? word.toStdString() : std::string("redacted");
}

// Absent and null both mean "not set"; anything else must be a whole number that fits.
bool readOptionalInteger(const nlohmann::json& object, const char* key,
                         std::optional<qint64>& out) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    // Unsigned values are tested first because is_number_integer is true for them too. Reading
    // 9223372036854775808 as a signed 64-bit number would wrap to a negative one, so anything
    // above the maximum is refused.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return false;
        out = static_cast<qint64>(value);
        return true;
    }
    // Negative numbers are accepted here and left out later by toSafeJson. A fraction such as 5.0
    // is stored as a float and fails, even though its value is whole.
    if (it->is_number_integer()) {
        out = it->get<std::int64_t>();
        return true;
    }
    return false;
}

bool readText(const nlohmann::json& object, const char* key, QString& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return false;
    out = QString::fromStdString(it->get<std::string>());
    return true;
}

}  // namespace

// Wall-clock time, so it can jump when the system clock is set; the difference of two values is
// not a dependable duration.
qint64 currentMicrosSinceEpoch() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

DiagnosticRecord DiagnosticRecord::now(QString component, QString stage, QString safeCode) {
    DiagnosticRecord record;
    record.timestampMicros = currentMicrosSinceEpoch();
    record.component = std::move(component);
    record.stage = std::move(stage);
    record.safeCode = std::move(safeCode);
    return record;
}

bool DiagnosticRecord::isKnownComponent(const QString& word) {
    return contains(components, word);
}

bool DiagnosticRecord::isKnownStage(const QString& word) {
    return contains(stages, word);
}

bool DiagnosticRecord::isKnownSafeCode(const QString& word) {
    return contains(safeCodes, word);
}

// The ordered JSON type keeps the keys in the order they are assigned here instead of sorting
// them.
nlohmann::ordered_json DiagnosticRecord::toSafeJson() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["timestamp"] = RuntimeLogs::formatTimestampMicros(timestampMicros).toStdString();
    out["component"] = safeWord(isKnownComponent(component), component);
    out["stage"] = safeWord(isKnownStage(stage), stage);
    out["safeCode"] = safeWord(isKnownSafeCode(safeCode), safeCode);
    // A negative number is treated like an unset one: 0 is written, -1 is left out. The same holds
    // for the two fields below.
    if (durationMs && *durationMs >= 0)
        out["durationMs"] = *durationMs;
    if (generation && *generation >= 0)
        out["generation"] = *generation;
    if (networkEpoch && *networkEpoch >= 0)
        out["networkEpoch"] = *networkEpoch;
    return out;
}

// The timestamp and the three words are required, the three numbers optional, and a single bad
// field rejects the whole record. Words outside the vocabulary are kept as read, and unknown keys
// are ignored.
std::optional<DiagnosticRecord> DiagnosticRecord::fromJson(const nlohmann::json& object) {
    if (!object.is_object())
        return std::nullopt;
    DiagnosticRecord record;
    QString timestamp;
    if (!readText(object, "timestamp", timestamp))
        return std::nullopt;
    const std::optional<qint64> micros = parseIsoTimestampMicros(timestamp);
    if (!micros)
        return std::nullopt;
    record.timestampMicros = *micros;
    if (!readText(object, "component", record.component) ||
        !readText(object, "stage", record.stage) ||
        !readText(object, "safeCode", record.safeCode)) {
        return std::nullopt;
    }
    if (!readOptionalInteger(object, "durationMs", record.durationMs) ||
        !readOptionalInteger(object, "generation", record.generation) ||
        !readOptionalInteger(object, "networkEpoch", record.networkEpoch)) {
        return std::nullopt;
    }
    return record;
}

// Accepts both extended and compact forms, such as "2024-03-01T09:30:00Z" and "20240301T0930Z". In
// the compact form the year group first takes six digits, then backs off to four so that month and
// day still fit. The final \z refuses a trailing line break.
std::optional<qint64> parseIsoTimestampMicros(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral("^([+-]?\\d{4,6})-?(\\d\\d)-?(\\d\\d)"
                       "(?:[T ](\\d\\d)(?::?(\\d\\d)(?::?(\\d\\d)(?:[.,](\\d+))?)?)?"
                       "( ?[zZ]| ?([-+])(\\d\\d)(?::?(\\d\\d))?)?)?\\z"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;

    const int year = m.captured(1).toInt();
    // Years beyond four digits would not survive being written back in the same form.
    if (year < 0 || year > 9999)
        return std::nullopt;
    // QDate and QTime do the range checks the pattern leaves open: February 30, year 0, hour 24
    // and second 60 are all refused.
    const QDate date(year, m.captured(2).toInt(), m.captured(3).toInt());
    const int hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
    const int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
    const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;

    // Digits past the sixth are below a microsecond and are dropped.
    const QString fraction = (m.captured(7) + QStringLiteral("000000")).left(6);
    const qint64 subsecond = fraction.toLongLong();

    qint64 seconds = 0;
    const QString zone = m.captured(8);
    if (zone.isEmpty()) {
        // No zone means the local time of this machine.
        seconds = QDateTime(date, time, Qt::LocalTime).toSecsSinceEpoch();
    } else {
        seconds = QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
        // Group 9 is the sign, so it is empty for "Z" and the time is already UTC.
        if (!m.captured(9).isEmpty()) {
            const int hours = m.captured(10).toInt();
            const int minutes = m.captured(11).isEmpty() ? 0 : m.captured(11).toInt();
            if (hours > 23 || minutes > 59)
                return std::nullopt;
            const qint64 offset = hours * 3600 + minutes * 60;
            // The offset is how far local time is ahead of UTC, so a plus sign is subtracted:
            // 12:00+05:30 has an offset of 19800 seconds and becomes 06:30 UTC.
            seconds += m.captured(9) == QLatin1String("+") ? -offset : offset;
        }
    }
    // Only times that can be written back in the same four-digit-year form.
    static const qint64 earliest =
        QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
    static const qint64 latest =
        QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC).toSecsSinceEpoch();
    // Checked after the zone is applied, since an offset can push a valid date over the edge:
    // 0001-01-01T00:00+01:00 falls in the year before and is refused. The bounds also keep the
    // multiplication below well within 64 bits.
    if (seconds < earliest || seconds > latest)
        return std::nullopt;
    // The fraction is added before 1970 as well, because it counts forward from the whole second:
    // 23:59:59.5 UTC on 1969-12-31 is -1 second plus 500000, giving -500000.
    return seconds * 1000000 + subsecond;
}

}  // namespace pyxol
