#pragma once

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace pyxol {

class Messenger;

// What the host hands the application when it starts it. The host owns every object here for
// the whole run; the application builds its pages inside `root` and talks to the host only
// through `messenger`.
struct AppEntryContext {
    QWidget* root = nullptr;
    std::vector<std::string> arguments;  // the entry arguments (the host's command line, minus
                                         // the program name)
    Messenger* messenger = nullptr;
    // The application calls this once, when its first frame has been drawn; the host shows the
    // window only then, so the user never sees an empty frame.
    std::function<void()> firstFrameDrawn;
};

}  // namespace pyxol

// The one symbol the host looks up in `app`.
extern "C" int pyxolAppEntry(pyxol::AppEntryContext* context);
