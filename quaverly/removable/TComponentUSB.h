#pragma once
// The USB watcher: raises OnUSBArrival when a USB removable drive was
// mounted and OnUSBRemove when one went away, on the user-interface thread.
// It watches the mount table (a change shows as an exceptional condition on
// it) and compares the USB drives before and after; with the environment's
// removable roots set, it watches their parent folders instead.

#include <QObject>
#include <functional>
#include <string>
#include <vector>

#include "quaverly/removable/USBDrives.h"

class QFileSystemWatcher;
class QSocketNotifier;

class TComponentUSB : public QObject, public TUSBWatcher {
    Q_OBJECT
public:
    explicit TComponentUSB(QObject* AOwner = nullptr, TUSBScanPaths APaths = TUSBScanPaths());
    ~TComponentUSB() override;

    // Each only when set; the sender is this component.
    std::function<void(QObject*)> OnUSBArrival;
    std::function<void(QObject*)> OnUSBRemove;

    // Compares the drives now with the last ones and raises the events
    // (the watchers call it; a test may too).
    void CheckDrives();
    const std::vector<std::string>& Drives() const { return m_Drives; }

private:
    TUSBScanPaths m_Paths;
    int m_nMountInfo = -1;
    QSocketNotifier* m_pNotifier = nullptr;
    QFileSystemWatcher* m_pWatcher = nullptr;
    std::vector<std::string> m_Drives;
};
