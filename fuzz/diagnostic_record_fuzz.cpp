// Feeds arbitrary bytes to what reads the log files back: a diagnostic record file (strict JSON,
// then the record shape), its timestamp, and the runtime log's redactor. Nothing may crash; a
// record read back must come out with only known words, and once written it must read back the
// same; redacted text must hold no link or identifier.
#include <QRegularExpression>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/strict_json.h"
#include "app/services/diagnostic_record.h"
#include "app/services/runtime_logs.h"

using pyxol::DiagnosticRecord;

namespace {

void checkSafe(const nlohmann::ordered_json& safe) {
    const auto word = [&](const char* key) {
        return QString::fromStdString(safe.at(key).get<std::string>());
    };
    const QString redacted = QStringLiteral("redacted");
    if (word("component") != redacted && !DiagnosticRecord::isKnownComponent(word("component")))
        __builtin_trap();
    if (word("stage") != redacted && !DiagnosticRecord::isKnownStage(word("stage")))
        __builtin_trap();
    if (word("safeCode") != redacted && !DiagnosticRecord::isKnownSafeCode(word("safeCode")))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const nlohmann::json json = pyxol::decodeStrictJson(bytes, 10000000);
        if (const auto record = DiagnosticRecord::fromJson(json)) {
            const nlohmann::ordered_json safe = record->toSafeJson();
            checkSafe(safe);
            const auto again = DiagnosticRecord::fromJson(nlohmann::json::parse(safe.dump()));
            if (!again || again->toSafeJson() != safe)
                __builtin_trap();
        }
    } catch (const pyxol::FormatError&) {
    } catch (const nlohmann::json::exception&) {
    }

    const QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    if (const auto micros = pyxol::parseIsoTimestampMicros(text)) {
        const QString written = pyxol::RuntimeLogs::formatTimestampMicros(*micros);
        if (pyxol::parseIsoTimestampMicros(written) != micros)
            __builtin_trap();
    }

    static const QRegularExpression url(
        QStringLiteral("[a-zA-Z][a-zA-Z0-9+.-]*://[^\\s<>\"\\x27]+"));
    static const QRegularExpression uuid(
        QStringLiteral("\\b[0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}\\b"));
    const QString safe = pyxol::RuntimeLogs::redact(text);
    if (safe.size() > 4096 || url.match(safe).hasMatch() || uuid.match(safe).hasMatch()) {
        __builtin_trap();
    }
    return 0;
}
