/*
 * Opens the completion layer on construction and runs its event loop on one thread; a failed open
 * is remembered, so start refuses with -1.
 */
#include "CSGProactorThread.h"

#include "log/CLogger.h"

namespace siftery {

CSGProactorThread::CSGProactorThread() {
    m_bOpened = Open() == 0;
}

CSGProactorThread::~CSGProactorThread() {
    Close();
}

int CSGProactorThread::start() {
    if (!m_bOpened) return -1;
    return Start() == 0 ? 0 : -1;
}

void CSGProactorThread::stop() {
    Stop();
}

int CSGProactorThread::svc() {
    if (RunEventLoop() == -1) {
        KH_LOG(LOG_LEVEL_ERR, "Proactor event loop exit!");
        return -1;
    }
    return 0;
}

}  // namespace siftery
