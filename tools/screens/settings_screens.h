#pragma once

// The settings side's pictures for pyxol-screens: the language, log, about, privacy and licence
// pages, the check-endpoint dialog, and the import dialog in each of its states.

#include <QString>

#include <functional>

class QPixmap;

namespace pyxol {

class PyxolApplication;
class ApplicationHome;

namespace fixture {
class HttpsFixture;
}

struct ScreenSink {
    // A picture of the whole window under `name`, described by `what`.
    std::function<void(const QString& name, const QString& what)> window;
    // A picture made by the caller.
    std::function<void(const QPixmap& picture, const QString& name, const QString& what)> save;
};

// False when a page or dialog did not open.
bool captureSettingsScreens(PyxolApplication* window, ApplicationHome* home,
                            fixture::HttpsFixture& server, const ScreenSink& sink);

}  // namespace pyxol
