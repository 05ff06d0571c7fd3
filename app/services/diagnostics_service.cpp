/*
 * Keeps diagnostic records as small JSON files, one per record, in a single directory and builds
 * export documents from them. Writing a record is followed by pruning, and a preview prunes first,
 * then passes each file through DiagnosticRecord::fromJson() and toSafeJson() instead of copying
 * its text. The file name carries the write time, so age and order are decided without opening a
 * file. The merged log takes the preview's records, adds the runtime log's and sorts both by
 * timestamp text. The directory, clock and sequence number are shared by these calls with no lock,
 * so they belong on one thread.
 */
#include "app/services/diagnostics_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/base/errors.h"
#include "app/base/strict_json.h"
#include "app/services/runtime_logs.h"

namespace pyxol {

namespace {

// Group 1 captures the microsecond stamp, which prune() compares with its cutoff; the sequence
// number is matched but not captured.
const QRegularExpression& recordNamePattern() {
    // Anchored at the start of the name: a file that merely ends like a record (another tool's
    // "x-diagnostic-1-2.json") is not ours to prune or clear.
    static const QRegularExpression pattern(QStringLiteral("^diagnostic-(\\d+)-\\d+\\.json\\z"));
    return pattern;
}

// QSaveFile writes to a temporary file and puts it in place on commit, so a failure in any of the
// three steps leaves an earlier file at the path as it was.
void writeWhole(const QString& path, const QByteArray& bytes, const char* failure) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        throw StateError(failure);
    }
}

// Every failure gives nothing instead of an exception, so preview() loses one bad file and still
// shows the rest.
std::optional<nlohmann::ordered_json> readSafeRecord(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A record is tiny; anything past the directory's whole budget is not one.
    if (file.size() > DiagnosticsService::maximumTotalBytes)
        return std::nullopt;
    // Asks for one byte more than the limit: a file that grew after the size check yields
    // 10,000,001 bytes here and is refused.
    const QByteArray bytes = file.read(DiagnosticsService::maximumTotalBytes + 1);
    if (bytes.size() > DiagnosticsService::maximumTotalBytes)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    try {
        const nlohmann::json json = decodeStrictJson(
            std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
            static_cast<std::size_t>(DiagnosticsService::maximumTotalBytes));
        const std::optional<DiagnosticRecord> record = DiagnosticRecord::fromJson(json);
        if (!record)
            return std::nullopt;
        // Written out from the rebuilt record, so members of the stored object that
        // DiagnosticRecord does not hold never reach the export.
        return record->toSafeJson();
    } catch (...) {
        return std::nullopt;
    }
}

nlohmann::ordered_json toJson(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Bool:
            return value.toBool();
        case QJsonValue::Double: {
            const double d = value.toDouble();
            // Whole numbers below 2^53 go out as integers, so 5 prints as "5" and not "5.0". From
            // 2^53 on a double can no longer tell neighbouring integers apart, so such values stay
            // doubles.
            if (std::trunc(d) == d && std::abs(d) < 9007199254740992.0)
                return value.toInteger();
            return d;
        }
        case QJsonValue::String:
            return value.toString().toStdString();
        case QJsonValue::Array: {
            nlohmann::ordered_json out = nlohmann::ordered_json::array();
            for (const QJsonValue& item : value.toArray())
                out.push_back(toJson(item));
            return out;
        }
        case QJsonValue::Object: {
            nlohmann::ordered_json out = nlohmann::ordered_json::object();
            const QJsonObject object = value.toObject();
            for (auto it = object.begin(); it != object.end(); ++it) {
                out[it.key().toStdString()] = toJson(it.value());
            }
            return out;
        }
        // Null and undefined values both end up as JSON null.
        default:
            return nullptr;
    }
}

// A runtime record with its members in the order they were written (the map itself has lost
// that order), any others after them.
nlohmann::ordered_json runtimeRecordJson(const QVariantMap& record) {
    static const char* const leading[] = {"timestamp",  "component",  "stage",       "safeCode",
                                          "durationMs", "generation", "networkEpoch"};
    const QJsonObject object = QJsonObject::fromVariantMap(record);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // First pass: the known members in their fixed order, skipping absent ones. A record with
    // "note", "stage" and "component" comes out as component, stage, note.
    for (const char* key : leading) {
        const auto it = object.find(QLatin1String(key));
        if (it != object.end())
            out[key] = toJson(it.value());
    }
    // Second pass: the remaining members in the key order of QJsonObject. The contains() test
    // keeps the first pass's members from being handled twice.
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string key = it.key().toStdString();
        if (!out.contains(key))
            out[key] = toJson(it.value());
    }
    return out;
}

// A missing or non-text timestamp gives an empty text, which sorts before every dated record.
std::string timestampText(const nlohmann::ordered_json& record) {
    const auto it = record.find("timestamp");
    if (it == record.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

}  // namespace

void DiagnosticPreview::exportTo(const QString& path) const {
    writeWhole(path, content.toUtf8(), "Could not write diagnostics export");
}

QString mergedLogDocument(const DiagnosticPreview& preview,
                          const QList<QVariantMap>& runtimeRecords) {
    // Copied into a vector because the preview is const and the sort moves elements.
    std::vector<nlohmann::ordered_json> records(preview.records.begin(), preview.records.end());
    for (const QVariantMap& record : runtimeRecords)
        records.push_back(runtimeRecordJson(record));
    // Stable: records with the same time keep diagnostics before the runtime log.
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        // Compares bytes, not times: this is time order only while both sources write timestamps
        // with the same width and zone.
        return timestampText(a) < timestampText(b);
    });
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["schemaVersion"] = 1;
    document["records"] = nlohmann::ordered_json(records);
    // Indent -1 puts the document on one line. The replace handler turns invalid UTF-8 into the
    // replacement character, where the default handler would throw.
    return QString::fromStdString(
        document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

DiagnosticsService::DiagnosticsService(QString directory)
    : DiagnosticsService(std::move(directory), &currentMicrosSinceEpoch) {}

DiagnosticsService::DiagnosticsService(QString directory, Clock clock)
    : _directory(std::move(directory)), _clock(std::move(clock)) {
    // An empty directory has to be refused, since the paths built below would become
    // "/diagnostic-..." at the file system's root. mkpath() also succeeds for a directory that
    // already exists.
    if (_directory.isEmpty() || !QDir().mkpath(_directory) || !QFileInfo(_directory).isDir()) {
        throw StateError("Diagnostics directory unavailable");
    }
    // Removes what grew too old while no service was running.
    prune();
}

bool DiagnosticsService::isRecordFileName(const QString& name) {
    return recordNamePattern().match(name).hasMatch();
}

QStringList DiagnosticsService::recordFiles() const {
    QStringList names;
    // Hidden files are listed too, so a record with that attribute still counts towards the limits
    // and gets cleared. Sorting waits until the names are filtered.
    const QStringList all = QDir(_directory).entryList(QDir::Files | QDir::Hidden, QDir::NoSort);
    for (const QString& name : all) {
        if (isRecordFileName(name))
            names.append(name);
    }
    // Name order is write order: the microsecond stamp comes first.
    std::sort(names.begin(), names.end());
    return names;
}

void DiagnosticsService::append(const DiagnosticRecord& record) {
    const std::string encoded =
        record.toSafeJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (static_cast<qint64>(encoded.size()) > maximumTotalBytes)
        return;
    // The sequence number keeps two records of the same microsecond apart. It restarts at 0 with
    // each service object, so across runs the stamp has to differ:
    // "diagnostic-1767323045123456-0.json".
    const QString name = QStringLiteral("diagnostic-%1-%2.json").arg(_clock()).arg(_sequence++);
    writeWhole(_directory + u'/' + name,
               QByteArray(encoded.data(), static_cast<qsizetype>(encoded.size())),
               "Could not write diagnostic record");
    // Runs after the write so that the new file counts towards the total and the oldest ones make
    // room for it.
    prune();
}

// Walks from oldest to newest and deletes until both limits hold. With files of 4, 4 and 3 million
// bytes the total is 11 million; dropping the first leaves 7 million, and the other two stay if
// they are young enough.
void DiagnosticsService::prune() {
    const QStringList names = recordFiles();
    qint64 total = 0;
    for (const QString& name : names)
        total += QFileInfo(_directory + u'/' + name).size();
    // The clock counts microseconds, so 259,200 seconds become 259,200,000,000.
    const qint64 cutoff = _clock() - maximumAgeSeconds * 1000000;
    for (const QString& name : names) {
        bool ok = false;
        const qint64 written = recordNamePattern().match(name).captured(1).toLongLong(&ok);
        // A stamp too long to read cannot prove its age, so it goes like an old one.
        if (ok && written >= cutoff && total <= maximumTotalBytes)
            continue;
        const QString path = _directory + u'/' + name;
        // Taken before the removal, because a deleted file reports size 0 and the total would not
        // shrink.
        const qint64 size = QFileInfo(path).size();
        QFile::remove(path);
        // Counted as gone even if the removal failed: one stuck file must not take every
        // newer record with it.
        total -= size;
    }
}

DiagnosticPreview DiagnosticsService::preview() {
    prune();
    DiagnosticPreview preview;
    for (const QString& name : recordFiles()) {
        // A file that cannot be read back is left out but stays on disk until prune() or clear()
        // removes it.
        if (auto safe = readSafeRecord(_directory + u'/' + name)) {
            preview.records.push_back(std::move(*safe));
        }
    }
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["schemaVersion"] = 1;
    document["records"] = preview.records;
    preview.content = QString::fromStdString(
        document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    return preview;
}

// Goes on after a failure so that one stuck file does not protect the others, and throws once at
// the end.
void DiagnosticsService::clear() {
    bool failed = false;
    for (const QString& name : recordFiles()) {
        const QString path = _directory + u'/' + name;
        // A removal that fails because the file has already gone counts as cleared.
        if (!QFile::remove(path) && QFile::exists(path))
            failed = true;
    }
    if (failed)
        throw StateError("Could not clear diagnostics");
}

QString DiagnosticsService::mergedLogDocument(const RuntimeLogs& logs) {
    // The namespace is spelled out because the member function of the same name hides the free
    // one.
    return pyxol::mergedLogDocument(preview(), logs.records());
}

}  // namespace pyxol
