#include "quaverly/platform/TQtDispatcher.h"

TQtDispatcher::TQtDispatcher() = default;

void TQtDispatcher::HandOverQueued() {
    // By name: no functor of the worker's is read on the other thread.
    QMetaObject::invokeMethod(this, "ServeQueued", Qt::QueuedConnection);
}

void TQtDispatcher::ServeQueued() {
    ServePending();
}
