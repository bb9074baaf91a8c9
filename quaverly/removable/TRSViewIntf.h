#pragma once
// What the application manager needs of the removable-storage view: opening
// it (it subscribes to the removable-storage manager); freed at Finalize.

class TRSViewIntf {
public:
    virtual ~TRSViewIntf() = default;
    virtual bool Open() = 0;
};
