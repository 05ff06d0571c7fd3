#pragma once

#include "app/platform/home_tray.h"
#include "app/platform/windows_tray.h"

namespace pyxol {

// The tray client of "pyxol/tray" as the home controller's tray.
class WindowsTrayAdapter : public HomeTray {
public:
    explicit WindowsTrayAdapter(WindowsTray& tray) : _tray(tray) {}

    void start(TrayCallbacks callbacks) override {
        WindowsTrayCallbacks forwarded;
        forwarded.closeWindow = std::move(callbacks.closeWindow);
        forwarded.connect = std::move(callbacks.connect);
        forwarded.disconnect = std::move(callbacks.disconnect);
        forwarded.exitFromTray = std::move(callbacks.exitFromTray);
        _tray.start(std::move(forwarded));
    }
    void update(const TrayState& state) override {
        // Runs on by itself; the tray keeps the last values and ignores a missing host.
        auto sending = _tray.update(state.busy, state.canConnect, state.connected,
                                    state.label.toStdString(), state.language.toStdString());
    }
    QCoro::Task<void> show() override {
        auto showing = _tray.show();
        co_await std::move(showing);
    }
    QCoro::Task<void> minimize() override {
        auto minimizing = _tray.minimize();
        co_await std::move(minimizing);
    }
    QCoro::Task<void> finishExit() override {
        auto finishing = _tray.finishExit();
        co_await std::move(finishing);
    }
    void dispose() override { _tray.dispose(); }

private:
    WindowsTray& _tray;
};

}  // namespace pyxol
