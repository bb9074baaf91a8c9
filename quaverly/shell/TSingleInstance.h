#pragma once
// One running program per home folder. A lock file in the user's runtime
// folder decides who is first (a lock whose holder died is taken over); the
// first instance listens on a local socket, and a later start asks it there
// to raise its window, then ends. Both are named from "Quaverly Download
// Service ShareData" and the program's home. User-interface thread.

#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

class TSingleInstance : public QObject {
    Q_OBJECT
public:
    enum TResult { First, RaisedOther, OtherNotAnswering };

    // AHome: the program's home folder (native path).
    explicit TSingleInstance(const QString& AHome, QObject* AParent = nullptr);
    ~TSingleInstance() override;

    // Becomes the first instance, or asks the running one to raise its window.
    TResult Acquire(int ATimeoutMs = 5000);
    // Frees the lock and the socket (before a relaunch, and at the end).
    void Release();
    QString LockFileName() const { return m_sLockFile; }
    QString ServerName() const { return m_sServerName; }

signals:
    // A later start asked for the window.
    void RaiseRequested();

private:
    QString m_sLockFile;
    QString m_sServerName;
    std::unique_ptr<QLockFile> m_pLock;
    QLocalServer* m_pServer = nullptr;
};
