/*
 * Runs a parse on a Qt Concurrent worker against a deadline timer and cancel(). All three end in
 * finish(), where the first to arrive fixes the outcome, raises the stop flag and emits
 * finished(). result() waits for that signal, then hands over the preview or throws the code.
 */
#include "app/importing/parse_task.h"

#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorosignal.h>

namespace pyxol {

ParseTask::ParseTask(std::string text, InputKind kind, QObject* parent)
    : ParseTask(
          std::move(text), kind,
          [](const std::string& payload, const std::function<bool()>& cancelled) {
              return ImportParser::parse(payload, ImportMode::automatic, cancelled);
          },
          defaultDeadline, parent) {}

ParseTask::ParseTask(std::string text, InputKind kind, Worker worker,
                     std::chrono::milliseconds deadline, QObject* parent)
    : QObject(parent), _kind(kind) {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, [this] { finish(std::nullopt, "parse_timeout"); });
    connect(&_watcher, &QFutureWatcherBase::finished, this, &ParseTask::onWorkerFinished);
    _timer.start(deadline);
    // The worker gets its own copy of the text and shares only the stop flag.
    std::shared_ptr<Shared> shared = _shared;
    _watcher.setFuture(QtConcurrent::run(
        [shared, worker = std::move(worker), payload = std::move(text)]() -> ImportPreview {
            auto stopped = [shared] { return shared->stop.load(); };
            if (stopped())
                throw ParseTaskException("cancelled");
            return worker(payload, stopped);
        }));
}

// Does not wait for the worker: the flag is jointly owned, so a worker still running can read it
// after this object is gone.
ParseTask::~ParseTask() {
    _shared->stop = true;
}

void ParseTask::cancel() {
    finish(std::nullopt, "cancelled");
}

void ParseTask::onWorkerFinished() {
    if (_finished)
        return;
    try {
        // Taken, not copied: a preview holds every server document.
        finish(_watcher.future().takeResult(), "");
    } catch (...) {
        // takeResult() rethrows what the worker threw; whatever it was, the caller sees this one
        // code.
        finish(std::nullopt, "parse_failed");
    }
}

void ParseTask::finish(std::optional<ImportPreview> preview, const char* code) {
    if (_finished)
        return;
    // Set before the signal, so a slot that calls cancel() changes nothing.
    _finished = true;
    _timer.stop();
    _shared->stop = true;
    _preview = std::move(preview);
    _code = code;
    Q_EMIT finished();
}

QCoro::Task<ImportPreview> ParseTask::result() {
    // Once finished, the signal is past and awaiting it would never resume.
    if (!_finished)
        co_await qCoro(this, &ParseTask::finished);
    if (_preview)
        co_return std::move(*_preview);
    throw ParseTaskException(_code);
}

}  // namespace pyxol
