#include "app/services/runtime_logs.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <utility>

#include <qcoro/qcorofuture.h>
#include <nlohmann/json.hpp>

#include "app/base/errors.h"
#include "app/base/json_guard.h"

namespace pyxol {

namespace {

bool isKnownComponent(const QString& component) {
    return component == QLatin1String("app") || component == QLatin1String("xray") ||
           component == QLatin1String("sing-box");
}

QCoro::Task<void> awaitFuture(QFuture<void> future) {
    co_await future;
}

// Splits on LF, CR LF or a lone CR.
QList<QStringView> splitLines(QStringView text) {
    QList<QStringView> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c != u'\n' && c != u'\r')
            continue;
        lines.append(text.mid(start, i - start));
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.append(text.mid(start));
    return lines;
}

void readRecordsFrom(const QString& path, QList<QVariantMap>& out) {
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    if (decoder.hasError())
        return;

    JsonGuardLimits limits;
    limits.rejectDuplicateKeys = true;
    for (QStringView line : splitLines(text)) {
        const QByteArray utf8 = line.toUtf8();
        if (guardJson(std::string_view(utf8.constData(), utf8.size()), limits))
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(utf8, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            continue;
        out.append(document.object().toVariantMap());
    }
}

}  // namespace

struct RuntimeLogs::Core {
    QString directory;
    QString current;
    QString previous;
    std::atomic<qint64> pending{0};
    // One thread, first in first out: this is the write chain. Declared last so that it is
    // torn down (waiting for its queue) while the paths above are still alive.
    QThreadPool chain;

    explicit Core(QString dir)
        : directory(std::move(dir)),
          current(directory + QStringLiteral("/runtime.jsonl")),
          previous(directory + QStringLiteral("/runtime.previous.jsonl")) {
        chain.setMaxThreadCount(1);
    }

    ~Core() { chain.waitForDone(); }

    void append(const QString& component, const QString& text) noexcept {
        try {
            if (!isKnownComponent(component))
                return;
            const QString safe = redact(text);
            if (safe.trimmed().isEmpty())
                return;

            nlohmann::ordered_json record;
            record["timestamp"] = formatTimestamp(std::chrono::system_clock::now()).toStdString();
            record["component"] = component.toStdString();
            record["stage"] = "runtime";
            record["safeCode"] = safe.toStdString();
            std::string line =
                record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            if (static_cast<qint64>(line.size()) + 1 > maximumRecordBytes)
                return;
            line.push_back('\n');
            enqueue(QByteArray(line.data(), static_cast<qsizetype>(line.size())));
        } catch (...) {
            // A log line is never worth an error in the caller.
        }
    }

    void enqueue(QByteArray bytes) {
        const qint64 size = bytes.size();
        qint64 now = pending.load();
        do {
            // A flood (a core printing very fast) loses records instead of growing memory.
            if (now + size > maximumPendingBytes)
                return;
        } while (!pending.compare_exchange_weak(now, now + size));
        try {
            chain.start([this, bytes = std::move(bytes)] {
                writeStep(bytes);
                pending.fetch_sub(bytes.size());
            });
        } catch (...) {
            pending.fetch_sub(size);
        }
    }

    void writeStep(const QByteArray& bytes) noexcept {
        try {
            const QFileInfo info(current);
            if (info.exists() && info.size() + bytes.size() > maximumFileSize) {
                // A rotation that fails loses the record: appending anyway would let the
                // current file grow past its cap for as long as the previous one is stuck.
                const QFileInfo old(previous);
                if ((old.exists() || old.isSymLink()) && !QFile::remove(previous))
                    return;
                if (!QFile::rename(current, previous))
                    return;
            }
            QFile file(current);
            if (file.open(QIODevice::Append))
                file.write(bytes);
        } catch (...) {
            // The record is lost; the next one is tried normally.
        }
    }

    void clearStep() noexcept {
        try {
            if (QFile::exists(previous))
                QFile::remove(previous);
            if (QFile::exists(current))
                QFile::remove(current);
        } catch (...) {
        }
    }
};

RuntimeLogs::RuntimeLogs(QString directory) {
    if (directory.isEmpty() || !QDir().mkpath(directory) || !QFileInfo(directory).isDir()) {
        throw StateError("Log directory unavailable");
    }
    _core = std::make_shared<Core>(std::move(directory));
}

RuntimeLogs::~RuntimeLogs() = default;

const QString& RuntimeLogs::directory() const {
    return _core->directory;
}

QString RuntimeLogs::currentPath() const {
    return _core->current;
}

QString RuntimeLogs::previousPath() const {
    return _core->previous;
}

void RuntimeLogs::append(const QString& component, const QString& text) {
    _core->append(component, text);
}

LogSink RuntimeLogs::sink() const {
    std::weak_ptr<Core> weak = _core;
    return [weak](const QString& component, const QString& text) {
        if (std::shared_ptr<Core> core = weak.lock())
            core->append(component, text);
    };
}

QList<QVariantMap> RuntimeLogs::records() const {
    QList<QVariantMap> out;
    try {
        readRecordsFrom(_core->previous, out);
        readRecordsFrom(_core->current, out);
    } catch (...) {
        // Whatever was decoded so far is still worth showing.
    }
    return out;
}

QCoro::Task<void> RuntimeLogs::clearAsync() {
    Core* core = _core.get();
    return awaitFuture(QtConcurrent::run(&core->chain, [core] { core->clearStep(); }));
}

QCoro::Task<void> RuntimeLogs::pendingWrites() const {
    // An empty step behind everything queued so far: when it runs, they have all finished.
    return awaitFuture(QtConcurrent::run(&_core->chain, [] {}));
}

qint64 RuntimeLogs::pendingBytes() const {
    return _core->pending.load();
}

QString RuntimeLogs::redact(const QString& text) {
    // Compiled once per thread: append() may be called from worker threads as well.
    thread_local const QRegularExpression escapes(QStringLiteral("\\x1b\\[[0-9;]*[a-zA-Z]"));
    thread_local const QRegularExpression urls(
        QStringLiteral("[a-zA-Z][a-zA-Z0-9+.-]*://[^\\s<>\"\\x27]+"));
    thread_local const QRegularExpression uuids(
        QStringLiteral("\\b[0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}\\b"));
    // Secrets that cores and the application may print: the user part of a proxy share link,
    // also where a quote or a space in it would end the link early and leave the rest of the
    // password behind, and the values of known secret fields, as JSON members and as key=value
    // or key: value text. Server addresses stay: they are what a user reads to diagnose.
    thread_local const QRegularExpression linkUsers(
        QStringLiteral("\\b((?:ss|ssr|shadowsocks|trojan|hysteria|hysteria2|hy2|tuic|vless|vmess|"
                       "socks|socks4|socks5)://)[^@\\r\\n]{1,256}?@"),
        QRegularExpression::CaseInsensitiveOption);
    static const QString secretKeys = QStringLiteral(
        "(?:password|passwd|pass|auth|auth_str|authStr|privateKey|private_key|secretKey|"
        "preSharedKey)");
    thread_local const QRegularExpression jsonSecrets(
        QStringLiteral("(\"") + secretKeys +
            QStringLiteral("\"\\s*:\\s*)(?:\"(?:[^\"\\\\]|\\\\.)*\"|[^\\s,}\\]\"]+)"),
        QRegularExpression::CaseInsensitiveOption);
    thread_local const QRegularExpression textSecrets(
        QStringLiteral("(\\b") + secretKeys +
            QStringLiteral("\\b\\s*[=:]\\s*)(?!\\[secret\\]|\"\\[secret\\]\")"
                           "(?:\"(?:[^\"\\\\]|\\\\.)*\"|'[^'\\r\\n]*'|[^\\s,;&\"'}\\]]+)"),
        QRegularExpression::CaseInsensitiveOption);
    // Cut first so that the cost of the expressions is bounded; a link cut in half is still
    // a link to them.
    QString safe = text.left(maximumTextLength);
    // The cut can split a surrogate pair, and callers may hand in broken UTF-16; the expression
    // engine must only ever see valid text, so a lone surrogate becomes U+FFFD.
    for (qsizetype i = 0; i < safe.size(); ++i) {
        const QChar c = safe[i];
        if (c.isHighSurrogate() && i + 1 < safe.size() && safe[i + 1].isLowSurrogate()) {
            ++i;
        } else if (c.isSurrogate()) {
            safe[i] = QChar(QChar::ReplacementCharacter);
        }
    }
    safe.replace(escapes, QString());
    // Most lines name neither a link nor a secret field: a plain search spares them the
    // expressions.
    const bool hasLink = safe.contains(QLatin1String("://"));
    if (hasLink)
        safe.replace(linkUsers, QStringLiteral("\\1[secret]@"));
    if (safe.contains(QLatin1String("pass"), Qt::CaseInsensitive) ||
        safe.contains(QLatin1String("auth"), Qt::CaseInsensitive) ||
        safe.contains(QLatin1String("key"), Qt::CaseInsensitive)) {
        safe.replace(jsonSecrets, QStringLiteral("\\1\"[secret]\""));
        safe.replace(textSecrets, QStringLiteral("\\1[secret]"));
    }
    if (hasLink)
        safe.replace(urls, QStringLiteral("[url]"));
    safe.replace(uuids, QStringLiteral("[id]"));
    return safe;
}

QString RuntimeLogs::formatTimestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    return formatTimestampMicros(duration_cast<microseconds>(time.time_since_epoch()).count());
}

QString RuntimeLogs::formatTimestampMicros(qint64 micros) {
    qint64 millis = micros / 1000;
    qint64 rest = micros % 1000;
    if (rest < 0) {
        rest += 1000;
        millis -= 1;
    }
    QString out = QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC)
                      .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (rest != 0)
        out += QStringLiteral("%1").arg(rest, 3, 10, QLatin1Char('0'));
    out += u'Z';
    return out;
}

}  // namespace pyxol
