// Cutting a long request into MTU packages, checked against hand-computed
// package heads.

#include <gtest/gtest.h>

#include <cstring>

#include "CDGServerTalkMsg.h"
#include "memory/CMemoryManager.h"

namespace {

// Reads a big-endian 32-bit value byte by byte, so the pointer needs no alignment. The bytes are
// taken as unsigned because a plain char of 0x80 or more could sign-extend and spoil the upper
// bits. The bytes 00 00 1B 2A give 6954.
uint32_t Be32(const char* p) {
    const auto* u = reinterpret_cast<const uint8_t*>(p);
    return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | u[3];
}

TEST(CServerTalkMsgTest, FiveThousandBytesLeaveAsFivePackagesAndTheirBlocksGoBack) {
    CMemoryManager* pm = CMemoryManager::Instance();
    const int nMsgPool = pm->CreatePool("DG Msg Pool", 2, 5012, nullptr, true, true);
    const int nPkgPool = pm->CreatePool("KRS MTU Pkg Pool", 6, 1024, nullptr, true, true);
    ASSERT_GT(nMsgPool, 0);
    ASSERT_GT(nPkgPool, 0);
    {
        // A pool cell holds a pointer to the block, not the block itself, hence the cast to a
        // double pointer and the dereference.
        ACE_Message_Block* pBlock = *static_cast<ACE_Message_Block**>(MemPoolNew(nMsgPool));
        pBlock->reset();
        // The pattern repeats every 251 bytes, and 1012 is 4 * 251 + 8, so a payload copied from a
        // neighbouring package's offset would not compare equal.
        for (int i = 0; i < 5000; ++i) pBlock->base()[i] = char(i % 251);
        pBlock->wr_ptr(5000);
        CDGServerTalkMsg msg(pBlock, nMsgPool, nPkgPool);
        ASSERT_EQ(msg.SplitToMTUPackages(42), 0);
        ASSERT_EQ(msg.GetPackageCount(), 5u);
        size_t at = 0;
        for (uint32_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            ACE_Message_Block* pkg = msg.GetPackage(i);
            // A 1024-byte block takes a 12-byte head and 1012 bytes of payload: 4 * 1012 + 952 =
            // 5000.
            const size_t payload = i < 4 ? 1012 : 952;
            ASSERT_EQ(pkg->length(), payload + 12);
            EXPECT_EQ(Be32(pkg->rd_ptr()), 6954u);
            EXPECT_EQ(Be32(pkg->rd_ptr() + 4), 42u);
            // The third head word is the sequence number, counted from 1, shifted left by one,
            // with the lowest bit set on the last package: 2, 4, 6, 8, then 5 * 2 + 1 = 11.
            EXPECT_EQ(Be32(pkg->rd_ptr() + 8), (i + 1) * 2 + (i == 4 ? 1 : 0));
            EXPECT_EQ(std::memcmp(pkg->rd_ptr() + 12, pBlock->base() + at, payload), 0);
            at += payload;
        }
        // Cutting again changes nothing: a resend never cuts anew.
        EXPECT_EQ(msg.SplitToMTUPackages(42), 0);
        EXPECT_EQ(msg.GetPackageCount(), 5u);
    }
    // Every block is back: the pools hand out their whole capacity again.
    std::vector<void*> cells;
    // The cut took five of the six blocks, so six successful allocations need those five returned
    // when msg left its scope.
    for (int i = 0; i < 6; ++i) {
        cells.push_back(MemPoolNew(nPkgPool));
        EXPECT_NE(cells.back(), nullptr) << i;
    }
    for (void* c : cells)
        if (c) MemPoolDelete(*static_cast<ACE_Message_Block**>(c), nPkgPool);
    pm->ReleasePool(nMsgPool);
    pm->ReleasePool(nPkgPool);
}

TEST(CServerTalkMsgTest, AnEmptyPackagePoolRefusesTheCut) {
    CMemoryManager* pm = CMemoryManager::Instance();
    const int nMsgPool = pm->CreatePool("DG Msg Pool", 1, 5012, nullptr, true, true);
    const int nPkgPool = pm->CreatePool("KRS MTU Pkg Pool", 2, 1024, nullptr, true, true);
    {
        ACE_Message_Block* pBlock = *static_cast<ACE_Message_Block**>(MemPoolNew(nMsgPool));
        pBlock->reset();
        pBlock->wr_ptr(3000);  // three packages, two blocks
        CDGServerTalkMsg msg(pBlock, nMsgPool, nPkgPool);
        EXPECT_EQ(msg.SplitToMTUPackages(1), -1);
    }
    pm->ReleasePool(nMsgPool);
    pm->ReleasePool(nPkgPool);
}

}  // namespace
