#pragma once

#include <QString>

#include <optional>

#include <nlohmann/json.hpp>

namespace pyxol {

// One notable event, kept so that nothing but known words can leave the machine: every text is
// checked against its fixed vocabulary when the record is written and again when it is read
// back, and anything else becomes "redacted".
struct DiagnosticRecord {
    // Microseconds since 1970-01-01 UTC.
    qint64 timestampMicros = 0;
    QString component;
    QString stage;
    QString safeCode;
    std::optional<qint64> durationMs;
    std::optional<qint64> generation;
    std::optional<qint64> networkEpoch;

    // A record stamped with the current time.
    static DiagnosticRecord now(QString component, QString stage, QString safeCode);

    // {"timestamp", "component", "stage", "safeCode"[, "durationMs", "generation",
    // "networkEpoch"]} with words outside the vocabularies replaced by "redacted" and negative or
    // missing numbers left out.
    nlohmann::ordered_json toSafeJson() const;

    // Rebuilds a record from a stored object: "timestamp" must be a date-time text, the three
    // words texts, the numbers integers or absent. Nothing when the shape is wrong.
    static std::optional<DiagnosticRecord> fromJson(const nlohmann::json& object);

    static bool isKnownComponent(const QString& word);
    static bool isKnownStage(const QString& word);
    static bool isKnownSafeCode(const QString& word);
};

// Parses an ISO 8601 date-time ("2026-01-02T03:04:05.123456Z", an offset, or no zone for local
// time) into microseconds since 1970 UTC.
std::optional<qint64> parseIsoTimestampMicros(const QString& text);

// Microseconds since 1970 UTC, now.
qint64 currentMicrosSinceEpoch();

}  // namespace pyxol
