#pragma once
// The dispatcher on Qt, created on the user-interface thread after the
// application object. A hand-over waits in the dispatcher's own queue, and a
// queued call to this object makes the event loop serve it; the waiting
// helper serves the queue directly, so waiting never delivers the thread's
// other events. The queue's own lock carries the hand-over between the
// threads (Qt's event queue only wakes the loop).

#include <QObject>

#include "quaverly/platform/TQueuedDispatcher.h"

class TQtDispatcher : public QObject, public TQueuedDispatcher {
    Q_OBJECT
public:
    TQtDispatcher();

    // A queued call of the event loop: a turn of its own, dropped with this object.
    void Post(std::function<void()> AProc) override;

protected:
    void HandOverQueued() override;

private slots:
    void ServeQueued();
};
