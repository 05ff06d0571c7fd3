#pragma once

#include <QString>

#include <functional>

namespace pyxol {

// Where free text goes: the runtime log's append(component, text). Never throws, never blocks.
using LogSink = std::function<void(const QString& component, const QString& text)>;

}  // namespace pyxol
