#pragma once
// What one finished asynchronous operation carries to its handler: the
// counterpart of the result objects of ACE's proactor. A result lives only for
// the duration of the handler call that receives it; copy what must be kept.

#include <cstddef>

#include <ace/INET_Addr.h>
#include <ace/Message_Block.h>
#include <ace/os_include/os_stddef.h>

namespace kitholm {

struct CAsynchRequest;

class CAsynchResult {
public:
    enum EKind { eConnect, eReadStream, eWriteStream, eReadDgram, eWriteDgram };

    explicit CAsynchResult(const CAsynchRequest& request) : m_request(request) {}

    EKind kind() const;

    // Bytes the operation was asked to move (0 for a connect).
    size_t bytes_requested() const;
    size_t bytes_to_read() const { return bytes_requested(); }
    size_t bytes_to_write() const { return bytes_requested(); }
    // Bytes actually moved. A stream read: 0 with success means the peer
    // closed in order. A failed or cancelled write: what was sent before.
    size_t bytes_transferred() const;

    // 1 when the operation succeeded, 0 when it failed or was cancelled.
    int success() const;
    // errno of the failure (ECANCELED for a cancel, a close through the
    // layer or a stop of the service; ETIMEDOUT for a connect time-out); 0 on
    // success.
    int error() const;

    // The socket the operation ran on (for a connect: the socket that was
    // connecting, closed again unless the connect succeeded).
    ACE_HANDLE handle() const;
    // A connect: the connected socket on success, now owned by the handler;
    // ACE_INVALID_HANDLE on failure (the layer has closed it).
    ACE_HANDLE connect_handle() const;

    // The caller's block: a read has appended at wr_ptr() and advanced it; a
    // stream write has advanced rd_ptr() over what was sent. A datagram send
    // leaves the block untouched. Null for a connect.
    ACE_Message_Block* message_block() const;

    // The caller's completion token, as given when the operation started.
    const void* act() const;

    // A datagram receive: the sender. A datagram send or a connect: the
    // address the operation went to.
    const ACE_INET_Addr& remote_address() const;
    // A connect started with a second name to look up: true with its
    // address when it resolved.
    bool extra_address(ACE_INET_Addr& addr) const;

private:
    const CAsynchRequest& m_request;
};

}  // namespace kitholm
