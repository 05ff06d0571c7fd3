#pragma once

#include <qcoro/qcorotask.h>

namespace pyxol {

// Lets a task run on by itself; whatever it throws is dropped (callers that report failures
// catch them inside the task).
void runDetached(QCoro::Task<void> task);

}  // namespace pyxol
