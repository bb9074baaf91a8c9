/*
 * Declares a state machine's interface: one abstract class with two operations, ten concrete
 * states that override both, and a lookup from a state number to its object. Both operations take
 * the connection as an argument, so a state object need not remember which one it is serving.
 */
#pragma once
// The states of a page connection: Init, Connecting, the SOCKS handshakes,
// ReadHead, ReadHeadOk, ReadBody, Chunk, ReadBodyOk and Deleting. One
// process-wide instance per class, no data; the connection holds its state.

#include <cstdint>

#include "SGEvent.h"

namespace siftery {

class CSGHttpLogicConnection;

// Results of the connection to its group.
enum {
    // The values run from 601 to 611 but skip 610, so they can't be treated as a dense range or
    // used to size a table.
    CONN_CONNECT_FAIL = 601,
    CONN_STREAM_FAIL = 602,
    CONN_SENDREQ_FAIL = 603,
    CONN_SENDRSP_FAIL = 604,
    CONN_READ_FAIL = 605,
    CONN_RECVRSP_FAIL = 606,
    CONN_STOPPED = 607,
    CONN_READHEAD_OK = 608,
    CONN_READBODY_OK = 609,
    CONN_CLOSED = 611,
};

enum {
    // Numbers identify states and don't follow protocol order: the chunk state is 7, although body
    // reading is 4 and its completion 5.
    SG_HTTP_STATE_INIT = 0,
    SG_HTTP_STATE_CONNECTING = 1,
    SG_HTTP_STATE_READHEAD = 2,
    SG_HTTP_STATE_READHEADOK = 3,
    SG_HTTP_STATE_READBODY = 4,
    SG_HTTP_STATE_READBODYOK = 5,
    SG_HTTP_STATE_DELETING = 6,
    SG_HTTP_STATE_CHUNK = 7,
    SG_HTTP_STATE_SOCKS4 = 8,
    SG_HTTP_STATE_SOCKS5 = 9,
    // One past the last index, so valid states are 0 to 9; a new state goes before it and raises
    // it.
    SG_HTTP_STATE_COUNT = 10,
};

class CSGHttpState {
public:
    virtual ~CSGHttpState() = default;
    virtual int service(CSGHttpLogicConnection* p, uint32_t uiEventCode, stStdEvent_t* pEvent) = 0;
    virtual int transition(int nFromIndex, CSGHttpLogicConnection* p) = 0;
};

// The expansion ends without a semicolon, so each use below supplies its own.
#define SG_HTTP_STATE_CLASS(Name)                                                            \
    class Name : public CSGHttpState {                                                       \
    public:                                                                                  \
        int service(CSGHttpLogicConnection* p, uint32_t uiEventCode, stStdEvent_t* pEvent) \
            override;                                                                        \
        int transition(int nFromIndex, CSGHttpLogicConnection* p) override;                 \
    }

SG_HTTP_STATE_CLASS(CSGHttpStateInit);
SG_HTTP_STATE_CLASS(CSGHttpStateConnecting);
SG_HTTP_STATE_CLASS(CSGHttpStateReadHead);
SG_HTTP_STATE_CLASS(CSGHttpStateReadHeadOk);
SG_HTTP_STATE_CLASS(CSGHttpStateReadBody);
SG_HTTP_STATE_CLASS(CSGHttpStateReadBodyOk);
SG_HTTP_STATE_CLASS(CSGHttpStateDeleting);
SG_HTTP_STATE_CLASS(CSGHttpStateChunk);
SG_HTTP_STATE_CLASS(CSGHttpStateSocks4Auth);
SG_HTTP_STATE_CLASS(CSGHttpStateSocks5Auth);

#undef SG_HTTP_STATE_CLASS

CSGHttpState* GetHttpState(int nIndex);
const char* GetHttpStateName(int nIndex);

}  // namespace siftery
