#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/base/log_sink.h"

namespace pyxol {

// The application's one free-text log: JSON lines in "runtime.jsonl" with the text cut and
// redacted so that neither links nor identifiers reach the disk, rotated to
// "runtime.previous.jsonl" at 1 MiB. append() never throws and never waits for the disk: every
// file operation runs in order on one background thread.
class RuntimeLogs {
public:
    static constexpr qint64 maximumFileSize = 1048576;
    static constexpr qint64 maximumRecordBytes = 1048576;
    static constexpr qint64 maximumPendingBytes = 2097152;
    static constexpr int maximumTextLength = 4096;

    // Creates the directory with its missing parents; throws StateError when it cannot.
    explicit RuntimeLogs(QString directory);
    // Waits for the queued writes; nothing else is lost.
    ~RuntimeLogs();
    RuntimeLogs(const RuntimeLogs&) = delete;
    RuntimeLogs& operator=(const RuntimeLogs&) = delete;

    const QString& directory() const;
    QString currentPath() const;
    QString previousPath() const;

    // component is "app", "xray" or "sing-box" (anything else is ignored). Safe from any thread.
    void append(const QString& component, const QString& text);

    // A callable bound to append() that turns into a no-op once this object is gone.
    LogSink sink() const;

    // Every record on disk now: the previous file's lines, then the current file's. Lines that
    // are not JSON objects are skipped; an unreadable file contributes nothing.
    QList<QVariantMap> records() const;

    // Deletes both files after every write queued before it.
    QCoro::Task<void> clearAsync();

    // Completes when everything queued before the call has been written or dropped.
    QCoro::Task<void> pendingWrites() const;

    // Bytes queued and not yet written.
    qint64 pendingBytes() const;

    // Text as it is stored: cut to 4,096 code units, escapes removed, links and UUIDs masked.
    static QString redact(const QString& text);
    // UTC ISO 8601 with milliseconds, plus microseconds only when they are not zero.
    static QString formatTimestamp(std::chrono::system_clock::time_point time);
    static QString formatTimestampMicros(qint64 microsSinceEpoch);

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

}  // namespace pyxol
