#pragma once
// The parent record of a page connection (which task, subtask and group it
// serves) and the narrow look-up through which the task layer asks the
// connection manager for it.

#include <cstdint>

namespace siftery {

enum { SG_MAX_CONN_NUM = 1000, SG_SUBTASK_DIRECT = 1 };

struct stConnParent_t {
    int32_t nTaskID;
    uint32_t uiTaskSeq;
    int32_t eSubTaskType;  // SG_SUBTASK_DIRECT
    int32_t nGroupID;
    uint32_t uiGroupSeq;
};
static_assert(sizeof(stConnParent_t) == 20, "stConnParent_t");

class ISGConnectionParentLookup {
public:
    // Copies the live connection's parent record: 0, or -1 for an id outside
    // 1..1000, a free slot or another sequence number. Process thread.
    virtual int GetConnectionParentInfo(int32_t nConnID, uint32_t uiConnSeq,
                                        stConnParent_t* pParent) = 0;

protected:
    ~ISGConnectionParentLookup() = default;
};

}  // namespace siftery
