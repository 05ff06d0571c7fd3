#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/importing/import_parser.h"

namespace pyxol {

// Why a background parse gave no preview: "parse_timeout", "parse_failed" or "cancelled".
class ParseTaskException : public std::runtime_error {
public:
    explicit ParseTaskException(const std::string& code) : std::runtime_error(code), _code(code) {}
    const std::string& code() const { return _code; }

private:
    std::string _code;
};

// Parses a user payload in automatic mode on a background worker, so that a large or hostile
// payload never freezes the window, with a 15-second deadline. Finishes exactly once: with the
// preview, or with "parse_timeout", "parse_failed" or "cancelled"; later events are ignored and
// an abandoned worker is told to stop.
class ParseTask : public QObject {
    Q_OBJECT
public:
    using Worker = std::function<ImportPreview(const std::string& text,
                                               const std::function<bool()>& cancelled)>;
    static constexpr std::chrono::milliseconds defaultDeadline{15000};

    explicit ParseTask(std::string text, InputKind kind = InputKind::text,
                       QObject* parent = nullptr);
    // For tests: another worker function and deadline.
    ParseTask(std::string text, InputKind kind, Worker worker, std::chrono::milliseconds deadline,
              QObject* parent = nullptr);
    ~ParseTask() override;

    InputKind kind() const { return _kind; }
    bool isFinished() const { return _finished; }
    void cancel();

    // The preview, handed over once (moved out), or a ParseTaskException with the code.
    QCoro::Task<ImportPreview> result();

Q_SIGNALS:
    void finished();

private:
    struct Shared {
        std::atomic<bool> stop{false};
    };

    void finish(std::optional<ImportPreview> preview, const char* code);
    void onWorkerFinished();

    InputKind _kind;
    std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
    QTimer _timer;
    QFutureWatcher<ImportPreview> _watcher;
    bool _finished = false;
    std::optional<ImportPreview> _preview;
    std::string _code;
};

}  // namespace pyxol
