/*
 * Holds a QTimer behind the TTimer interface, keeping Qt's header out of this one.
 */
#pragma once
// The timer on QTimer.

#include <memory>

#include "quaverly/platform/TTimer.h"

class QTimer;

class TQtTimer : public TTimer {
public:
    TQtTimer();
    // Out of line, because deleting the QTimer needs its complete type.
    ~TQtTimer() override;
    void SetInterval(int32_t AMilliseconds) override;
    int32_t Interval() const override;
    void SetEnabled(bool AEnabled) override;
    bool Enabled() const override;

private:
    std::unique_ptr<QTimer> m_pTimer;
};
