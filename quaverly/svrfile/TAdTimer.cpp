#include "quaverly/svrfile/TAdTimer.h"

#include <algorithm>
#include <climits>

TQtAdTimer::TQtAdTimer() {
    m_Timer.setSingleShot(true);
    QObject::connect(&m_Timer, &QTimer::timeout, [this] { Step(); });
}

void TQtAdTimer::SetInterval(int64_t AMilliseconds) {
    m_nInterval = std::max<int64_t>(AMilliseconds, 1);
    if (m_bEnabled) Arm(m_nInterval);
}

void TQtAdTimer::SetEnabled(bool AEnabled) {
    if (AEnabled == m_bEnabled) return;
    m_bEnabled = AEnabled;
    if (AEnabled)
        Arm(m_nInterval);
    else
        m_Timer.stop();
}

void TQtAdTimer::Arm(int64_t ARemaining) {
    m_nRemaining = ARemaining;
    m_Timer.start(static_cast<int>(std::min<int64_t>(m_nRemaining, INT_MAX)));
}

void TQtAdTimer::Step() {
    if (!m_bEnabled) return;
    m_nRemaining -= std::min<int64_t>(m_nRemaining, INT_MAX);
    if (m_nRemaining > 0) {
        Arm(m_nRemaining);
        return;
    }
    // The next period first: the handler may set another interval.
    Arm(m_nInterval);
    if (OnTimer) OnTimer();
}
