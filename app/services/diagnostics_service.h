#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

#include <nlohmann/json.hpp>

#include "app/services/diagnostic_record.h"

namespace pyxol {

class RuntimeLogs;

// The export document built from every readable record.
struct DiagnosticPreview {
    // {"schemaVersion": 1, "records": [...]} indented by two spaces.
    QString content;
    // The safe forms behind `content`, oldest file first.
    nlohmann::ordered_json records = nlohmann::ordered_json::array();

    // Writes `content` to `path` (replacing it whole); throws StateError when it cannot.
    void exportTo(const QString& path) const;
};

// What the logs page shows, copies and exports: the preview's records followed by the runtime
// log's, sorted by their "timestamp" texts, as compact {"schemaVersion": 1, "records": [...]}.
QString mergedLogDocument(const DiagnosticPreview& preview,
                          const QList<QVariantMap>& runtimeRecords);

// Owns the record files "diagnostic-<µs>-<sequence>.json" in one directory, keeping them
// younger than three days and together at most 10,000,000 bytes. Everything is synchronous and
// runs on the UI thread; file-system failures reach the caller as StateError.
class DiagnosticsService {
public:
    static constexpr qint64 maximumTotalBytes = 10000000;
    static constexpr qint64 maximumAgeSeconds = 259200;
    static constexpr const char* exportFileName = "pyxol-diagnostics.json";

    // Microseconds since 1970 UTC.
    using Clock = std::function<qint64()>;

    // Creates the directory with its parents and prunes at once.
    explicit DiagnosticsService(QString directory);
    DiagnosticsService(QString directory, Clock clock);

    const QString& directory() const { return _directory; }

    // Writes one record file and prunes. A record too large to keep is dropped silently.
    void append(const DiagnosticRecord& record);
    // Prunes, then reads every record file back through the vocabularies.
    DiagnosticPreview preview();
    // Removes every record file; other files in the directory are left alone.
    void clear();

    // preview() merged with the runtime log's records.
    QString mergedLogDocument(const RuntimeLogs& logs);

    // The record files' names, oldest first.
    QStringList recordFiles() const;
    static bool isRecordFileName(const QString& name);

private:
    void prune();

    QString _directory;
    Clock _clock;
    qint64 _sequence = 0;
};

}  // namespace pyxol
