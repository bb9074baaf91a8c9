#pragma once
// A repeating timer of the user-interface thread: OnTimer runs from the
// event loop every interval while the timer is enabled.

#include <cstdint>
#include <functional>

class TTimer {
public:
    virtual ~TTimer() = default;
    virtual void SetInterval(int32_t AMilliseconds) = 0;
    virtual int32_t Interval() const = 0;
    virtual void SetEnabled(bool AEnabled) = 0;
    virtual bool Enabled() const = 0;

    std::function<void()> OnTimer;
};

// A timer whose ticks the caller fires (headless runs and tests).
class TManualTimer : public TTimer {
public:
    void SetInterval(int32_t AMilliseconds) override { m_nInterval = AMilliseconds; }
    int32_t Interval() const override { return m_nInterval; }
    void SetEnabled(bool AEnabled) override { m_bEnabled = AEnabled; }
    bool Enabled() const override { return m_bEnabled; }
    // One tick, when enabled.
    void Fire() {
        if (m_bEnabled && OnTimer) OnTimer();
    }

private:
    int32_t m_nInterval = 1000;
    bool m_bEnabled = false;
};
