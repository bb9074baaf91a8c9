// The event-code names and the payload rules of Siftery's engine event.

#include <cstring>

#include <gtest/gtest.h>

#include "ChechHealthParam.h"
#include "SGEvent.h"

namespace {

using namespace siftery;

TEST(SGEvent, EventCodeToStrNamesKnownCodesOnly) {
    const struct {
        uint32_t uiCode;
        const char* szName;
    } cases[] = {
        {1, "Event_Create_Task_Request"},
        {9, "Event_Stop_And_Delete_Task_Request"},
        {104, "Event_Stop_Response"},
        {113, "Event_SG_ServiceProvider_Stop"},
        {118, "Event_CheckHealth_Response"},
        {119, "Event_RuntimeNode_Released"},
        {301, "Event_Schedule_TimeUp"},
        {401, "Event_GetPage"},
        // Codes without a name leave the buffer empty.
        {10, ""}, {13, ""}, {107, ""}, {116, ""}, {0, ""}, {202, "Event_Tcp_Accept"}, {999, ""},
    };
    for (const auto& c : cases) {
        char szBuffer[256];
        std::memset(szBuffer, 'x', sizeof(szBuffer));
        EventCodeToStr(c.uiCode, szBuffer, sizeof(szBuffer));
        EXPECT_STREQ(szBuffer, c.szName) << c.uiCode;
    }
    char szShort[255];
    std::memset(szShort, 'x', sizeof(szShort));
    EventCodeToStr(1, szShort, sizeof(szShort));
    EXPECT_EQ(szShort[0], 'x');
}

// A dropped health check (made by the exports) is released; a page request
// of site parsing stays with its maker.
TEST(SGEvent, DroppedPageRequestsAreReleasedOnlyWhenTheEngineOwnsThem) {
    stStdEvent_t event{};
    event.uiEventCode = ET_GETPAGE;
    auto* pOwned = new stChechHealthParam_t();
    pOwned->bReleaseWhenDropped = true;
    event.pData = pOwned;
    FreeEventPayload(&event);  // ASan reports a leak if this does not free it
    EXPECT_EQ(event.pData, nullptr);

    stChechHealthParam_t kept;
    event.pData = &kept;
    FreeEventPayload(&event);  // ASan reports a bad free if this frees it
    EXPECT_EQ(event.pData, nullptr);
}

TEST(SGEvent, PageRequestUrlKeepsAtMost1024Bytes) {
    stChechHealthParam_t request;
    std::string url = "http://127.0.0.1/" + std::string(1024 - 17, 'a');
    request.SetURL(url.c_str());
    EXPECT_EQ(std::strlen(request.GetURL()), 1024u);
    request.SetURL((url + "b").c_str());
    EXPECT_EQ(std::string(request.GetURL()), url);
    EXPECT_EQ(request.GetBody(), nullptr);
    request.uiUserValue = 9;
    request.Release();
    EXPECT_EQ(request.uiUserValue, 0u);
}

}  // namespace
