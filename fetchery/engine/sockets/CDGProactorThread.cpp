/*
 * Runs the shared completion layer's event loop on its own thread; the constructor opens the
 * layer, and start refuses with -1 if that failed.
 */
#include "CDGProactorThread.h"

#include "log/CLogger.h"

CDGProactorThread::CDGProactorThread() {
    m_bOpened = Open() == 0;
}

CDGProactorThread::~CDGProactorThread() {
    Close();
}

int CDGProactorThread::start() {
    if (!m_bOpened) return -1;
    return Start() == 0 ? 0 : -1;
}

void CDGProactorThread::stop() {
    Stop();
}

int CDGProactorThread::svc() {
    if (RunEventLoop() == -1) {
        KH_LOG(LOG_LEVEL_ERR, "Proactor event loop exit!");
        return -1;
    }
    return 0;
}
