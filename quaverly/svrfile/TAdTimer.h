#pragma once
// The timers that rotate ads. The module takes them from a source so that
// tests can run them by hand; the program's source makes Qt timers. A timer
// is periodic; setting its interval starts its count again. User-interface
// thread only.

#include <cstdint>
#include <functional>
#include <memory>

#include <QTimer>

class TAdTimer {
public:
    virtual ~TAdTimer() = default;
    // Milliseconds, at least 1; may pass 32 bits (an ad without a display
    // time waits 80,000 minutes).
    virtual void SetInterval(int64_t AMilliseconds) = 0;
    virtual void SetEnabled(bool AEnabled) = 0;
    // Called at every expiry.
    std::function<void()> OnTimer;
};

class TAdTimerSource {
public:
    virtual ~TAdTimerSource() = default;
    // A new timer, disabled.
    virtual std::unique_ptr<TAdTimer> CreateTimer() = 0;
};

// A Qt timer. An interval beyond QTimer's 32-bit milliseconds is waited out
// in steps of at most INT_MAX, so it never wraps into a short or negative one.
class TQtAdTimer : public TAdTimer {
public:
    TQtAdTimer();
    void SetInterval(int64_t AMilliseconds) override;
    void SetEnabled(bool AEnabled) override;

    // The QTimer's current step in milliseconds, 0 when it is stopped.
    int ArmedInterval() const { return m_Timer.isActive() ? m_Timer.interval() : 0; }
    // The end of the current step (the QTimer's timeout): the next step, or
    // the expiry once the whole interval has passed.
    void Step();

private:
    void Arm(int64_t ARemaining);

    QTimer m_Timer;
    int64_t m_nInterval = 1;
    int64_t m_nRemaining = 0;
    bool m_bEnabled = false;
};

class TQtAdTimerSource : public TAdTimerSource {
public:
    std::unique_ptr<TAdTimer> CreateTimer() override { return std::make_unique<TQtAdTimer>(); }
};
