/*
 * Lets one process per home folder run by pairing a lock file with a local socket. Acquire tries
 * the lock without waiting: the winner serves the socket through the event loop, while a loser
 * sends "raise" and blocks until it reads "ok" or times out. Release undoes both and may be called
 * repeatedly, as the destructor does after an explicit call.
 */
#include "quaverly/shell/TSingleInstance.h"

#include <cstdio>

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include "quaverly/engineclient/EngineLog.h"

TSingleInstance::TSingleInstance(const QString& AHome, QObject* AParent) : QObject(AParent) {
    QByteArray key = QByteArray("Quaverly Download Service ShareData") + '\n' +
                     QDir(AHome).absolutePath().toUtf8();
    // Sixteen hex digits keep the names short, which matters because a Unix socket path has a
    // small fixed limit.
    QString sHash = QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex().left(16));
    QString sDir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (sDir.isEmpty()) sDir = QDir::tempPath();
    m_sLockFile = sDir + "/quaverly-" + sHash + ".lock";
    m_sServerName = sDir + "/quaverly-" + sHash + ".sock";
}

TSingleInstance::~TSingleInstance() {
    Release();
}

TSingleInstance::TResult TSingleInstance::Acquire(int ATimeoutMs) {
    m_pLock = std::make_unique<QLockFile>(m_sLockFile);
    // Only a dead holder makes a lock stale, never its age.
    m_pLock->setStaleLockTime(0);
    if (m_pLock->tryLock(0)) {
        // Holding the lock shows that a socket file found here was left by a dead instance; it
        // would block listen.
        QLocalServer::removeServer(m_sServerName);
        m_pServer = new QLocalServer(this);
        m_pServer->setSocketOptions(QLocalServer::UserAccessOption);
        m_pServer->listen(m_sServerName);
        connect(m_pServer, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* pSocket = m_pServer->nextPendingConnection()) {
                connect(pSocket, &QLocalSocket::readyRead, this, [this, pSocket] {
                    if (pSocket->readAll().contains("raise")) {
                        // The answer is flushed before the signal, so slow slots do not keep the
                        // other start waiting.
                        pSocket->write("ok\n");
                        pSocket->flush();
                        WriteLog(2, "(GUI) Another start asked for the window; it is raised <TSingleInstance>");
                        emit RaiseRequested();
                    }
                });
                connect(pSocket, &QLocalSocket::disconnected, pSocket, &QObject::deleteLater);
            }
        });
        return First;
    }
    m_pLock.reset();
    QLocalSocket socket;
    socket.connectToServer(m_sServerName);
    // Each of the three waits gets the full timeout, so the default 5000 ms can add up to 15
    // seconds.
    if (socket.waitForConnected(ATimeoutMs)) {
        socket.write("raise\n");
        if (socket.waitForBytesWritten(ATimeoutMs) && socket.waitForReadyRead(ATimeoutMs) &&
            socket.readAll().contains("ok"))
            return RaisedOther;
    }
    // A start that ends here has no engine log yet: the line goes to stderr too.
    const char* pLine = "(GUI) The running instance holds the lock but does not answer; this start ends";
    WriteLog(1, pLine);
    std::fprintf(stderr, "%s\n", pLine);
    return OtherNotAnswering;
}

void TSingleInstance::Release() {
    // The socket goes before the lock. In the other order a new start could take the lock and
    // listen, and removeServer would then delete its socket file.
    if (m_pServer != nullptr) {
        m_pServer->close();
        delete m_pServer;
        m_pServer = nullptr;
        QLocalServer::removeServer(m_sServerName);
    }
    if (m_pLock) {
        m_pLock->unlock();
        m_pLock.reset();
    }
}
