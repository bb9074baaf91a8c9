// A resumed download whose own files were damaged while it was stopped (a
// crash, a full disk, another program): the seed (".dgi") with its block
// records, the piece-digest file (".mac") and the partial target file
// (".dg!"). The engine reads them back, hands out what the seed says is
// missing, checks every block it completes against the digests it kept and
// the data on the disk (and against the server's digests when it has them),
// fetches again what fails, and finishes the file.
//
// Input: byte 0 bit 0 the server's block digests are known, bits 1-3 the
// order in which handed-out pieces come back; then patches of five bytes to
// the files a download left after four of its six pieces: byte 0 the file
// (its value modulo 3: seed, digests, target) and the change (bits 2-3:
// write, xor, cut the file there, remove the file), bytes 1-3 the offset
// (modulo the file's size), byte 4 the value. The seed's target folder and
// name are never written to: the engine opens the file where the seed says,
// before it checks the seed against the task.
//
// Checks beyond the sanitizers: handed-out pieces lie inside the file and
// are never a piece already out; the download ends (finished, refused at the
// start, or a block that keeps failing reported) rather than hanging; a
// finished download, digests known or not, has its whole length at the final
// name and no temporary left, and an unfinished one has nothing at the final
// name; with the server's digests a finished file holds exactly the file's
// bytes, unless the partial file's own bytes were changed (pieces the seed
// and the digest file vouch for are not read again).
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CDGBlockData.h"
#include "CDGFileConnection.h"
#include "CDGISeedHeaderInfo.h"
#include "CDGISeedInfo.h"
#include "CDGLogicConnection.h"
#include "CDGPieceData.h"
#include "CDGPieceManager.h"
#include "DGEvent.h"
#include "FuzzQuietLog.h"
#include "hash/SHA1.h"
#include "memory/CMemoryManager.h"
#include "protocol/CDGResourceInfo.h"
#include "support/TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A whole block of four 32 KiB pieces and a short second block of two.
constexpr uint32_t kBlocks = 2;
constexpr uint32_t kSize = 131072 + 40000;
constexpr uint32_t kPieces = 6;
constexpr uint32_t kBaselinePieces = 4;
const char kName[] = "f.mp3";
const char kURL[] = "http://example.com/f.mp3";

void Check(bool b) {
    if (!b) __builtin_trap();
}

struct SWorld {
    qvtest::TempDir dir;
    int nPool = -1;
    DGMessageQueue queue;
    Bytes content;
    size_t baseline[3] = {};  // sizes of the seed, digests, target the stopped download left
    // Where the seed holds the target's folder and name: left alone by the
    // changes, since a resumed download opens its file where its seed says
    // (another folder would be written to outside the run's own).
    std::vector<std::pair<size_t, size_t>> vKept;
    CDGResourceInfo server;
    CDGLogicConnection conn;

    std::string SeedDir() const { return dir.path() + "/Seed"; }
    std::string OutDir() const { return dir.path() + "/out"; }
    std::string PathOf(int k) const {
        switch (k) {
            case 0: return SeedDir() + "/" + kName + ".dgi";
            case 1: return SeedDir() + "/" + kName + ".mac";
            default: return OutDir() + "/" + kName + ".dg!";
        }
    }
    std::string FinalPath() const { return OutDir() + "/" + kName; }
    std::string BasePathOf(int k) const { return dir.path() + "/base" + std::to_string(k); }

    std::unique_ptr<stTaskInfo_t> TaskInfo(int32_t nStatus) const {
        auto p = std::make_unique<stTaskInfo_t>();
        std::memset(p.get(), 0, sizeof(stTaskInfo_t));
        stTaskBasicProfile_t& b = p->stBasicProfile;
        b.nTaskID = 3;
        b.uiTaskSeq = 7;
        std::strncpy(b.sOriginalURL, kURL, sizeof(b.sOriginalURL) - 1);
        SHA1Digest(kURL, std::strlen(kURL), b.ucOriginalURLKey);
        std::strncpy(b.sTargetFilePath, OutDir().c_str(), 256);
        std::strncpy(b.sTargetFileName, kName, 198);
        b.uiFileSizeB = kSize;
        b.eDownloadStatus = nStatus;
        return p;
    }
    void Fill(CDGPieceData* p) const {
        std::memcpy(p->MutableData(), content.data() + p->m_uiOffset, p->m_uiLength);
    }
    void Drain() {
        ACE_Message_Block* pmb = nullptr;
        while (TakeHeadWithin(&queue, &pmb, 0) == 0) Give(pmb);
    }
    void Give(ACE_Message_Block* pmb) {
        stEventElement_t* e = EventOf(pmb);
        if (e && e->uiEventCode == ET_BLOCK_INVALID) FreeEventData(e->pData);
        GiveEventElement(pmb, nPool);
    }
};

SWorld* g_pWorld = nullptr;

Bytes ReadAll(const std::string& strPath) {
    Bytes out;
    int fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    ::close(fd);
    return out;
}

bool WriteAll(const std::string& strPath, const Bytes& b) {
    int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool bOk = b.empty() || ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    ::close(fd);
    return bOk;
}

// Polls for 20 s at most (a loaded machine under the sanitizers).
// Copies `from` over `to` in the kernel; the open copy, or -1.
int CopyFile(const std::string& strFrom, const std::string& strTo) {
    int in = ::open(strFrom.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    int out = ::open(strTo.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    struct stat st {};
    bool bOk = out >= 0 && ::fstat(in, &st) == 0;
    off_t left = bOk ? st.st_size : 0;
    while (bOk && left > 0) {
        const ssize_t n = ::sendfile(out, in, nullptr, size_t(left));
        // libFuzzer's alarm for -timeout interrupts a copy now and then.
        if (n < 0 && errno == EINTR) continue;
        bOk = n > 0;
        left -= n;
    }
    ::close(in);
    if (!bOk && out >= 0) {
        ::close(out);
        out = -1;
    }
    return out;
}

template <class Pred>
bool WaitFor(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
}

// A download of the first four pieces, stopped: its files are the baseline.
bool MakeBaseline(SWorld& w) {
    auto pm = std::make_unique<CDGPieceManager>();
    if (pm->Init(w.SeedDir().c_str(), w.nPool, &w.queue) != 0 || pm->Start() != 0) return false;
    auto ti = w.TaskInfo(0);
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    if (!fc) return false;
    std::vector<CDGPieceData*> all;
    while (CDGPieceData* p = fc->GetPieceDataForDownload(&w.conn)) all.push_back(p);
    if (all.size() != kPieces) return false;
    for (size_t i = 0; i < all.size(); ++i) {
        if (i < kBaselinePieces) {
            w.Fill(all[i]);
            fc->DownloadPieceDataCompleted(all[i], &w.conn);
        } else {
            fc->DownloadPieceDataCanceled(all[i], &w.conn);
        }
    }
    // Written and marked: the seed on the disk names all four.
    bool bDone = WaitFor([&] {
        pm->OnTimer();
        CDGISeedHeaderInfo header(w.SeedDir());
        header.SetTargetFileName(kName);
        CDGISeedInfo seed(&header, nullptr);
        if (seed.ReadFromFile() != 0) return false;
        uint32_t n = 0;
        for (uint32_t b = 0; b < seed.GetBlockCount(); ++b)
            for (uint32_t p = 0; p < seed.GetBlockData(b)->GetPieceCount(); ++p)
                n += seed.GetBlockData(b)->IsPieceFinished(p) ? 1 : 0;
        return n == kBaselinePieces;
    });
    fc.reset();
    pm->Stop();
    pm.reset();
    w.Drain();
    for (int k = 0; k < 3; ++k) {
        const Bytes b = ReadAll(w.PathOf(k));
        w.baseline[k] = b.size();
        if (!WriteAll(w.BasePathOf(k), b)) return false;
    }
    const Bytes seed = ReadAll(w.PathOf(0));
    const std::string strSeed(seed.begin(), seed.end());
    for (const auto& field : {std::make_pair(w.OutDir(), size_t(257)),
                              std::make_pair(std::string(kName), size_t(199))}) {
        for (size_t at = strSeed.find(field.first); at != std::string::npos;
             at = strSeed.find(field.first, at + 1))
            w.vKept.emplace_back(at, at + field.second);
    }
    if (w.vKept.empty()) return false;
    return bDone && w.baseline[0] != 0 && w.baseline[2] == kSize;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    g_pWorld = new SWorld();
    SWorld& w = *g_pWorld;
    w.nPool = CMemoryManager::Instance()->CreatePool("Standard Event Pool", 64,
                                                     sizeof(stEventElement_t), nullptr, true, true);
    w.content.resize(kSize);
    uint32_t x = 12345;
    for (auto& c : w.content) {
        x = x * 1103515245u + 12345u;
        c = static_cast<uint8_t>(x >> 16);
    }
    // The server's digests: a block's is the SHA-1 of its pieces' SHA-1s.
    w.server.FileSizeB = kSize;
    w.server.BlockCount = kBlocks;
    for (uint32_t b = 0; b < kBlocks; ++b) {
        uint8_t digests[4 * 20];
        uint32_t n = 0;
        for (uint32_t p = 0; p < 4; ++p) {
            const uint32_t uiOff = b * 131072 + p * 32768;
            if (uiOff >= kSize) break;
            SHA1Digest(w.content.data() + uiOff, std::min<uint32_t>(32768, kSize - uiOff),
                       digests + n * 20);
            ++n;
        }
        SHA1Digest(digests, n * 20, w.server.BlockSHA[b]);
    }
    ::mkdir(w.OutDir().c_str(), 0700);
    // A relative folder in a damaged seed stays inside the run's folder.
    if (::chdir(w.dir.path().c_str()) != 0) __builtin_trap();
    // The URL a failed block is reported against.
    std::strcpy(w.conn.m_stConnInfo.sURL, "http://mirror.example.com/f.mp3");
    if (!MakeBaseline(w)) {
        std::fprintf(stderr, "the baseline download did not come about\n");
        __builtin_trap();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    SWorld& w = *g_pWorld;
    const bool bServerDigests = (data[0] & 1) != 0;
    const unsigned uOrder = (data[0] >> 1) & 7;

    // The stopped download's files, changed as the input says: copied from
    // the baseline by the kernel and changed in place.
    ::unlink(w.FinalPath().c_str());
    int fds[3];
    off_t sizes[3];
    for (int k = 0; k < 3; ++k) {
        fds[k] = CopyFile(w.BasePathOf(k), w.PathOf(k));
        if (fds[k] < 0) {
            std::fprintf(stderr, "copying the stopped download's %s failed: %s\n",
                         w.PathOf(k).c_str(), std::strerror(errno));
            __builtin_trap();
        }
        sizes[k] = static_cast<off_t>(w.baseline[k]);
    }
    bool bTargetTouched = false;
    for (size_t at = 1; at + 5 <= size; at += 5) {
        const int k = data[at] % 3;
        const int op = (data[at] >> 2) & 3;
        const uint32_t uiOffset =
            uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3];
        bTargetTouched = bTargetTouched || k == 2;
        if (fds[k] < 0) continue;
        const off_t at_ = sizes[k] > 0 ? off_t(uiOffset % uint64_t(sizes[k])) : 0;
        bool bKept = false;
        for (const auto& r : w.vKept) bKept = bKept || (k == 0 && size_t(at_) >= r.first && size_t(at_) < r.second);
        if (bKept && op < 2) continue;
        uint8_t b = 0;
        switch (op) {
            case 0:
                if (sizes[k] > 0 && ::pwrite(fds[k], &data[at + 4], 1, at_) != 1) __builtin_trap();
                break;
            case 1:
                if (sizes[k] > 0 && (::pread(fds[k], &b, 1, at_) != 1 ||
                                     (b ^= data[at + 4], ::pwrite(fds[k], &b, 1, at_) != 1)))
                    __builtin_trap();
                break;
            case 2:
                sizes[k] = off_t(uiOffset % uint64_t(sizes[k] + 1));
                if (::ftruncate(fds[k], sizes[k]) != 0) __builtin_trap();
                break;
            default:
                ::close(fds[k]);
                fds[k] = -1;
                ::unlink(w.PathOf(k).c_str());
                break;
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);

    auto pm = std::make_unique<CDGPieceManager>();
    if (pm->Init(w.SeedDir().c_str(), w.nPool, &w.queue) != 0 || pm->Start() != 0) __builtin_trap();
    // The task record (109 KB) is made once.
    static const std::unique_ptr<stTaskInfo_t> ti = w.TaskInfo(1);
    std::unique_ptr<CDGFileConnection> fc(pm->CreateFileConnection(ti.get()));
    bool bFinished = false;
    if (fc) {
        if (bServerDigests) {
            const uint8_t dgi[20] = {9};
            Check(fc->SetDGResourceInfo(dgi, w.server) == 0);
        }
        std::set<uint32_t> out;
        // A block that fails again is reported: the task then leaves the URL.
        bool bReported = false;
        for (int nRound = 0; nRound < 16 && !bFinished && !bReported; ++nRound) {
            std::vector<CDGPieceData*> got;
            while (CDGPieceData* p = fc->GetPieceDataForDownload(&w.conn)) {
                Check(p->m_uiOffset < kSize && p->m_uiLength <= kSize - p->m_uiOffset);
                Check(out.insert(p->m_uiOffset).second);
                got.push_back(p);
            }
            for (size_t i = 0; i < got.size(); ++i) {
                // Reversed and turned as the input says: every piece once.
                const size_t j = (i + (uOrder >> 1)) % got.size();
                CDGPieceData* p = got[(uOrder & 1) ? got.size() - 1 - j : j];
                out.erase(p->m_uiOffset);
                w.Fill(p);
                fc->DownloadPieceDataCompleted(p, &w.conn);
            }
            // Until the file is finished, or a failed block gives pieces out again.
            Check(WaitFor([&] {
                pm->OnTimer();
                ACE_Message_Block* pmb = nullptr;
                while (TakeHeadWithin(&w.queue, &pmb, 0) == 0) {
                    bFinished = bFinished || EventOf(pmb)->uiEventCode == ET_FILE_FINISH;
                    bReported = bReported || EventOf(pmb)->uiEventCode == ET_BLOCK_INVALID;
                    w.Give(pmb);
                }
                if (bFinished || fc->IsFinished()) return bFinished = true;
                if (bReported) return true;
                CDGPieceData* p = fc->GetPieceDataForDownload(&w.conn);
                if (p == nullptr) return false;
                fc->DownloadPieceDataCanceled(p, &w.conn);
                return true;
            }));
        }
        Check(bFinished || bReported);
    }
    fc.reset();
    pm->Stop();
    pm.reset();
    w.Drain();
    // Finished means whole at the final name; the final name is never made
    // for a download that is not.
    struct stat st {};
    const bool bFinal = ::stat(w.FinalPath().c_str(), &st) == 0;
    Check(bFinal == bFinished);
    if (bFinished) {
        Check(S_ISREG(st.st_mode) && st.st_size == off_t(kSize));
        Check(::access(w.PathOf(2).c_str(), F_OK) != 0);
    }
    // Finished pieces are vouched for by their kept digests, not read again:
    // only damage to the seed and the digests must never reach the file.
    if (bFinished && bServerDigests && !bTargetTouched) Check(ReadAll(w.FinalPath()) == w.content);
    return 0;
}
