#include "quaverly/platform/TQtDispatcher.h"

TQtDispatcher::TQtDispatcher() = default;

void TQtDispatcher::HandOverQueued() {
    // By name: no functor of the worker's is read on the other thread.
    QMetaObject::invokeMethod(this, "ServeQueued", Qt::QueuedConnection);
}

void TQtDispatcher::Post(std::function<void()> AProc) {
    // Qt's loop serves a call queued while it serves queued calls at its
    // next turn, after the window's own events.
    QMetaObject::invokeMethod(this, std::move(AProc), Qt::QueuedConnection);
}

void TQtDispatcher::ServeQueued() {
    ServePending();
}
