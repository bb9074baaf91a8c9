// The store load's read-ahead of record files: every file's bytes in order
// through a small ring, a file it cannot read left to the load, and a load
// that ends early ends its readers.
#include "quaverly/metadata/TRecordReadAhead.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MetadataFixture.h"

namespace {

class RecordReadAheadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Dir.ok());
        // Sizes around the buffers' growth steps, and an empty file.
        for (int i = 0; i < 300; ++i) {
            m_Paths.push_back(m_Dir / ("r" + std::to_string(i) + ".mfd"));
            const size_t nSize = i % 50 == 7 ? 40000 + i : i % 50 == 9 ? 0 : 100 + 37 * i;
            m_Bytes.push_back(std::string(nSize, static_cast<char>('a' + i % 26)));
            if (i == 123) continue;  // never written: the load reads (and misses) it itself
            qvtest::WriteFile(m_Paths.back(), m_Bytes.back());
        }
    }

    qvtest::TempDir m_Dir;
    std::vector<std::string> m_Paths, m_Bytes;
};

}  // namespace

TEST_F(RecordReadAheadTest, EveryFileComesInOrderThroughASmallRing) {
    for (int nThreads : {1, 3}) {
        SCOPED_TRACE(nThreads);
        TRecordReadAhead ahead(m_Paths, nThreads, 4);
        for (size_t i = 0; i < m_Paths.size(); ++i) {
            const char* pData = nullptr;
            size_t nSize = 0;
            const bool bRead = ahead.Get(i, pData, nSize);
            EXPECT_EQ(bRead, i != 123) << i;
            if (bRead) EXPECT_EQ(std::string(pData, nSize), m_Bytes[i]) << i;
            ahead.Done(i);
        }
    }
}

TEST_F(RecordReadAheadTest, ALoadThatEndsEarlyEndsItsReaders) {
    // Readers wait for room in the ring when the load stops taking files.
    TRecordReadAhead ahead(m_Paths, 2, 8);
    const char* pData = nullptr;
    size_t nSize = 0;
    ASSERT_TRUE(ahead.Get(0, pData, nSize));
    ahead.Done(0);
}
