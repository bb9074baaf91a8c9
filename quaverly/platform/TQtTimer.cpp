/*
 * Forwards each QTimer timeout to OnTimer, if one is set at that moment; the timer starts stopped,
 * at one second.
 */
#include "quaverly/platform/TQtTimer.h"

#include <QTimer>

TQtTimer::TQtTimer() : m_pTimer(std::make_unique<QTimer>()) {
    m_pTimer->setInterval(1000);
    QObject::connect(m_pTimer.get(), &QTimer::timeout, m_pTimer.get(), [this] {
        if (OnTimer) OnTimer();
    });
}

TQtTimer::~TQtTimer() = default;

void TQtTimer::SetInterval(int32_t AMilliseconds) {
    // A negative interval becomes 0, which fires on every pass of the event loop.
    m_pTimer->setInterval(AMilliseconds < 0 ? 0 : AMilliseconds);
}

int32_t TQtTimer::Interval() const {
    return m_pTimer->interval();
}

void TQtTimer::SetEnabled(bool AEnabled) {
    if (AEnabled)
        m_pTimer->start();
    else
        m_pTimer->stop();
}

bool TQtTimer::Enabled() const {
    return m_pTimer->isActive();
}
