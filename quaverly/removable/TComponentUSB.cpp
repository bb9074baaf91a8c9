/*
 * Keeps a snapshot of the USB drive roots and turns changes in it into events. The constructor
 * fills m_Drives first, then arms one trigger: a folder watcher on the parents of the
 * environment's roots, or a notifier on the mount table. Either one runs CheckDrives, which
 * rescans, compares both lists and raises at most one arrival and one removal per call.
 */
#include "quaverly/removable/TComponentUSB.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <algorithm>
#include <cstdlib>

TComponentUSB::TComponentUSB(QObject* AOwner, TUSBScanPaths APaths) : QObject(AOwner), m_Paths(std::move(APaths)) {
    GetUSBRemovableDrives(m_Drives, m_Paths);
    if (const char* roots = std::getenv(kRemovableRootsVariable)) {
        m_pWatcher = new QFileSystemWatcher(this);
        for (const QString& root : QString::fromUtf8(roots).split(':', Qt::SkipEmptyParts)) {
            // "/media/a/" is cleaned to "/media/a" first, so the parent is "/media" and not the
            // folder itself.
            QString parent = QFileInfo(QDir::cleanPath(root)).absolutePath();
            if (QFileInfo(parent).isDir() && !m_pWatcher->directories().contains(parent))
                m_pWatcher->addPath(parent);
        }
        connect(m_pWatcher, &QFileSystemWatcher::directoryChanged, this, [this] { CheckDrives(); });
        return;
    }
    m_nMountInfo = ::open(m_Paths.MountInfo.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_nMountInfo < 0) return;
    m_pNotifier = new QSocketNotifier(m_nMountInfo, QSocketNotifier::Exception, this);
    connect(m_pNotifier, &QSocketNotifier::activated, this, [this] { CheckDrives(); });
}

TComponentUSB::~TComponentUSB() {
    // Goes before the descriptor it watches is closed.
    delete m_pNotifier;
    if (m_nMountInfo >= 0) ::close(m_nMountInfo);
}

void TComponentUSB::CheckDrives() {
    std::vector<std::string> now;
    GetUSBRemovableDrives(now, m_Paths);
    bool arrived = false, removed = false;
    // Binary search needs both lists sorted.
    for (const std::string& root : now)
        arrived = arrived || !std::binary_search(m_Drives.begin(), m_Drives.end(), root);
    for (const std::string& root : m_Drives)
        removed = removed || !std::binary_search(now.begin(), now.end(), root);
    // Stored before the handlers run, so Drives() already gives them the new list.
    m_Drives = std::move(now);
    if (arrived && OnUSBArrival) OnUSBArrival(this);
    if (removed && OnUSBRemove) OnUSBRemove(this);
}
