// SIGINT and SIGTERM turned into a call on the Qt event loop (the one POSIX-only seam of
// the program entry).
#pragma once

#include <QObject>
#include <functional>

// Calls `handler` on the thread of `context` when either signal arrives.
void watchStopSignals(QObject* context, std::function<void()> handler);
