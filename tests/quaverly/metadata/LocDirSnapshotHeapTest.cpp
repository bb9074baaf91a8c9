// A folder's start snapshot read with the heap watched and failing: what a
// damaged or planted snapshot claims takes no memory it does not hold, and
// no failure to read one, memory included, keeps its folder from being
// listed from its files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hash/CRC32C.h"
#include "quaverly/metadata/MIValueStream.h"
#include "quaverly/metadata/TLocDirSnapshot.h"
#include "support/HeapCount.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& APath, const std::string& AData) {
    std::ofstream(APath, std::ios::binary | std::ios::trunc) << AData;
}

TFolderStamp StampOf(const std::string& AFolder) {
    TFolderStamp stamp;
    const int fd = ::open(AFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_TRUE(fd >= 0 && StampFolder(fd, stamp));
    if (fd >= 0) ::close(fd);
    return stamp;
}

// A snapshot of the folder in that state that checks (its head and its
// checksum are right) but claims ACount entries, where zero bytes follow,
// as many as it claims.
std::string Claiming(const std::string& AName, const TFolderStamp& AStamp, int32_t ACount) {
    // The head as the writer makes it: everything before the count of a
    // snapshot without records (the count, the end mark as a short text and
    // the checksum follow it).
    const std::string empty = TLocDirSnapshot::Encode(AName, AStamp, {});
    TMIWriter tail;
    tail.WriteInteger(0);
    tail.WriteString("QVLocDirSnapshot");
    const size_t head = empty.size() - 4 - tail.Data().size();
    EXPECT_EQ(empty.substr(head, tail.Data().size()), tail.Data());
    TMIWriter count;
    count.WriteInteger(ACount);
    std::string bytes =
        empty.substr(0, head) + count.Data() + std::string(static_cast<size_t>(ACount), '\0');
    const uint32_t crc = kitholm::CRC32C(bytes.data(), bytes.size());
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(crc >> (8 * i)));
    return bytes;
}

class LocDirSnapshotHeap : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Dir.ok());
        m_Folder = m_Dir / "LocDir1";
        m_Cache = m_Dir / "StartCache/";
        fs::create_directories(m_Folder);
        fs::create_directories(m_Cache);
        for (const char* key : {"0123456789ABCDEF0123456789ABCDEF01234567",
                                "89ABCDEF0123456789ABCDEF0123456789ABCDEF",
                                "FEDCBA9876543210FEDCBA9876543210FEDCBA98"}) {
            m_Names.push_back(std::string(key) + ".mfd");
            WriteFile(m_Folder + "/" + m_Names.back(), std::string("record of ") + key);
        }
        std::sort(m_Names.begin(), m_Names.end());
        m_Stamp = StampOf(m_Folder);
    }
    qvtest::TempDir m_Dir;
    std::string m_Folder;
    std::string m_Cache;
    std::vector<std::string> m_Names;
    TFolderStamp m_Stamp;
};

// About 4.2 million entries claimed in as many bytes would be 437 MB of
// entries: the read takes less heap than the file holds bytes (the file
// itself is mapped, not copied).
TEST_F(LocDirSnapshotHeap, ACountPastWhatItsBytesHoldTakesNoHeapForIt) {
    const std::string path = m_Cache + "LocDir1.smfd";
    WriteFile(path, Claiming("LocDir1", m_Stamp, 4200000));
    TLocDirSnapshot snapshot;
    bool bRead = true;
    int64_t nPeak = 0;
    {
        qvtest::THeapCount heap;
        bRead = snapshot.Read(path, "LocDir1", m_Stamp);
        nPeak = heap.Peak();
    }
    EXPECT_FALSE(bRead);
    EXPECT_TRUE(snapshot.Entries().empty());
    EXPECT_LT(nPeak, 4200000);
}

// Each allocation of a sound snapshot's read failing in turn: the read
// answers false and keeps nothing, never throws; once none fails it reads.
TEST_F(LocDirSnapshotHeap, AnAllocationFailingWhileASnapshotIsReadLeavesNoSnapshot) {
    const std::string path = m_Cache + "LocDir1.smfd";
    std::vector<TLocDirSnapshot::TRecord> records;
    for (const std::string& name : m_Names)
        records.push_back({name, TFileStamp{}, "bytes of " + name});
    WriteFile(path, TLocDirSnapshot::Encode("LocDir1", m_Stamp, records));
    for (int64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        TLocDirSnapshot snapshot;
        bool bRead = false, bThrew = false, bFailed = false;
        {
            qvtest::THeapFailure failure(n);
            try {
                bRead = snapshot.Read(path, "LocDir1", m_Stamp);
            } catch (...) {
                bThrew = true;
            }
            bFailed = failure.Failed();
        }
        ASSERT_FALSE(bThrew);
        if (!bFailed) {
            EXPECT_TRUE(bRead);
            EXPECT_EQ(snapshot.Entries().size(), records.size());
            EXPECT_GT(n, 1);
            break;
        }
        EXPECT_FALSE(bRead);
        EXPECT_TRUE(snapshot.Entries().empty());
        ASSERT_LT(n, 1000);
    }
}

// A start on a machine where the claimed entries cannot be had lists the
// folder from its files, as if it had no snapshot.
TEST_F(LocDirSnapshotHeap, AFolderWhoseSnapshotCannotBeHadIsListedFromItsFiles) {
    WriteFile(m_Cache + "LocDir1.smfd", Claiming("LocDir1", m_Stamp, 4200000));
    TLocDirLoad load(m_Cache);
    std::vector<std::string> names;
    bool bThrew = false;
    {
        qvtest::THeapFailure failure(0, 64 << 20);
        try {
            names = load.ListFolder(m_Folder, "LocDir1", 0);
        } catch (...) {
            bThrew = true;
        }
    }
    ASSERT_FALSE(bThrew);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, m_Names);
    EXPECT_EQ(load.FromSnapshots(), 0);
    EXPECT_EQ(load.FromFiles(), 1);
}

}  // namespace
