// A site-rule file as it arrives from the network or the upgrade server, or
// as a plain ".cfg" rule file on the disk.
// Byte 0: bit 0 set -> the rest is plain INI text that the harness scrambles
// first (so the fuzzer explores the INI syntax); clear -> the rest is the
// stored file as it stands; bit 1 set -> the configuration is also exported
// and read back; bit 2 set -> the file is also offered (scrambled, as the
// server sends it) as the upgrade of a site "F" of Version 0; bit 3 set -> the
// rest is a plain ".cfg" rule file (bit 0 is then ignored), exported to and
// upgraded into ".cfg" files too. Bits 4-7 size the output of one abcd-style
// decode.
//
// Checks beyond the sanitizers: every node kind is registered under the SHA-1
// of its AccessPath and nests no deeper than the limit; what the writer
// exports reads back to the same sections and values; an upgrade leaves the
// local rule file as it was or replaced by one that loads with a higher Version.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <ace/Configuration.h>

#include "CEncodedIniImpExp.h"
#include "CRuleFileHeap.h"
#include "CSiteConfigInfo.h"
#include "FuzzQuietLog.h"
#include "hash/SHA1.h"
#include "platform/PlatformFile.h"
#include "support/TempDir.h"

namespace {

qvtest::TempDir* g_pDir = nullptr;
// [0] scrambled files, [1] plain ".cfg" files.
struct SFiles {
    std::string strFile, strExport, strLocal, strLocalBytes;
    CSiteConfigInfo* pLocalSite = nullptr;
} g_files[2];
std::string g_strSent;

std::string Scramble(const uint8_t* data, size_t size) {
    std::string strOut;
    std::vector<char> vBuf(ENCODED_INI_ENCODED_LINE_SIZE);
    size_t nStart = 0;
    while (nStart < size) {
        const void* pEnd = std::memchr(data + nStart, '\n', size - nStart);
        size_t nEnd = pEnd ? static_cast<const uint8_t*>(pEnd) - data + 1 : size;
        size_t nLen = std::min<size_t>(nEnd - nStart, 4000);
        EncodeIniLine(reinterpret_cast<const char*>(data + nStart), static_cast<int>(nLen),
                      vBuf.data(), static_cast<int>(vBuf.size()));
        strOut += vBuf.data();
        strOut += '\n';
        nStart = nEnd;
    }
    return strOut;
}

// Sections below the root with their values.
void Collect(ACE_Configuration_Heap& heap, const ACE_Configuration_Section_Key& key,
             const std::string& strPath, int nDepth, std::map<std::string, std::string>& out) {
    ACE_TString name;
    if (!strPath.empty()) {
        out["[" + strPath + "]"] = "";
        ACE_Configuration::VALUETYPE type;
        for (int i = 0; heap.enumerate_values(key, i, name, type) == 0; ++i) {
            ACE_TString value;
            heap.get_string_value(key, name.c_str(), value);
            out[strPath + "/" + name.c_str()] = value.c_str();
        }
    }
    if (nDepth > 300) return;
    for (int i = 0; heap.enumerate_sections(key, i, name) == 0; ++i) {
        // By the whole path, as the reader made it: a part's name may be empty.
        std::string strSub = strPath.empty() ? name.c_str() : strPath + "\\" + name.c_str();
        ACE_Configuration_Section_Key sub;
        if (heap.open_section(heap.root_section(), strSub.c_str(), 0, sub) != 0) __builtin_trap();
        Collect(heap, sub, strSub, nDepth + 1, out);
    }
}

void CheckKinds(CSiteConfigInfo& site, CNodeConfigInfo* p) {
    uint8_t digest[20];
    SHA1Digest(p->GetAccessPath().data(), p->GetAccessPath().size(), digest);
    if (std::memcmp(digest, p->GetAccessCode(), 20) != 0) __builtin_trap();
    if (site.FindNodeConfigInfo(digest) != p) __builtin_trap();
    if (p->GetDepth() >= SG_MAX_NODE_DEPTH || p->GetInfoNum() > 10 || p->GetMetaInfoRuleNum() > 10)
        __builtin_trap();
    for (uint32_t i = 0; i < p->GetChildCount(); ++i) CheckKinds(site, p->GetChild(i));
}

// A plain write: the engine's synced, renamed write would cost more than the parse.
bool WriteInput(const std::string& strFile, const std::string& strData) {
    FILE* pFile = std::fopen(kitholm::NativePath(strFile).c_str(), "wb");
    if (pFile == nullptr) return false;
    bool bOk = std::fwrite(strData.data(), 1, strData.size(), pFile) == strData.size();
    return std::fclose(pFile) == 0 && bOk;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    g_pDir = new qvtest::TempDir();
    const std::string strLocal =
        "[System]\nSiteIdentify=F\nVersion=0\nRootNode=R\n"
        "[R]\nRuntimeNodeName=r\nNodeGenerateType=Normal\nAction=Expand\n";
    g_strSent = *g_pDir / "sent.psr";
    for (int k = 0; k < 2; ++k) {
        SFiles& f = g_files[k];
        const char* szExt = k == 0 ? ".psr" : ".cfg";
        f.strFile = *g_pDir / (std::string("site") + szExt);
        f.strExport = *g_pDir / (std::string("export") + szExt);
        f.strLocal = *g_pDir / (std::string("local") + szExt);
        f.strLocalBytes =
            k == 0 ? Scramble(reinterpret_cast<const uint8_t*>(strLocal.data()), strLocal.size())
                   : strLocal;
        if (!kitholm::WriteFileAtomic(f.strLocal, f.strLocalBytes.data(), f.strLocalBytes.size()))
            std::abort();
        f.pLocalSite = new CSiteConfigInfo("F", 0);
        if (f.pLocalSite->LoadFromFile(f.strLocal.c_str()) != 0) std::abort();
    }
    std::atexit([] {
        for (SFiles& f : g_files) delete f.pLocalSite;
        delete g_pDir;
    });
    return 0;
}

namespace {

void CheckUpgrade(SFiles& f, const std::string& strStored) {
    bool bUpgraded = false;
    int nResult = f.pLocalSite->CheckPSRUpgrade(strStored.c_str(), strStored.size() + 1, bUpgraded);
    if (nResult != 0 && bUpgraded) __builtin_trap();
    if (!bUpgraded) {
        FILE* pFile = std::fopen(kitholm::NativePath(f.strLocal).c_str(), "rb");
        if (pFile == nullptr) __builtin_trap();
        std::string strNow(f.strLocalBytes.size() + 1, '\0');
        strNow.resize(std::fread(strNow.data(), 1, strNow.size(), pFile));
        std::fclose(pFile);
        if (strNow != f.strLocalBytes) __builtin_trap();
        return;
    }
    CSiteConfigInfo after("F", 0);
    if (after.LoadFromFile(f.strLocal.c_str()) != 0 || after.GetVersion() == 0) __builtin_trap();
    // What was installed says what was sent.
    CRuleFileHeap sent, installed;
    if (sent.Open() != 0 || installed.Open() != 0) return;
    // The body as the upgrade takes it: up to its terminator.
    if (!WriteInput(g_strSent, strStored.c_str())) return;
    if (sent.Import(g_strSent.c_str()) != 0 || installed.Import(f.strLocal.c_str()) != 0 ||
        !SameSectionsAndValues(sent, installed))
        __builtin_trap();
    if (!kitholm::WriteFileAtomic(f.strLocal, f.strLocalBytes.data(), f.strLocalBytes.size()))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t ucMode = data[0];
    ++data;
    --size;
    SFiles& f = g_files[(ucMode >> 3) & 1];
    const bool bPlain = (ucMode & 8) != 0;
    std::string strStored = (ucMode & 1) && !bPlain
                                ? Scramble(data, size)
                                : std::string(reinterpret_cast<const char*>(data), size);

    // The program's line decoder on the stored bytes, into a small buffer.
    int nOutSize = (ucMode >> 4) + 1;
    std::vector<char> vOut(static_cast<size_t>(nOutSize) + 1, '\x7f');
    DecodeIniLine(strStored.data(), static_cast<int>(std::min<size_t>(strStored.size(), 4096)),
                  vOut.data(), nOutSize);
    if (vOut[static_cast<size_t>(nOutSize)] != '\x7f' ||
        std::memchr(vOut.data(), '\0', nOutSize) == nullptr)
        __builtin_trap();

    if (!WriteInput(f.strFile, strStored)) return 0;
    if (ucMode & 4) CheckUpgrade(f, bPlain ? Scramble(data, size) : strStored);

    CRuleFileHeap heap;
    if (heap.Open() != 0) return 0;
    if (heap.Import(f.strFile.c_str()) != 0) return 0;
    if (ucMode & 2) {
        CEncodedIniImpExp exp(heap);
        if (exp.export_config(f.strExport.c_str()) == 0) {
            CRuleFileHeap back;
            if (back.Open() != 0) return 0;
            if (back.Import(f.strExport.c_str()) == 0) {
                std::map<std::string, std::string> before, after;
                Collect(heap, heap.root_section(), "", 0, before);
                Collect(back, back.root_section(), "", 0, after);
                // ACE's plain writer leaves values raw that its reader trims:
                // only the scrambled writer must give back what it was handed.
                if (!bPlain && before != after) __builtin_trap();
            } else if (kitholm::FileSize(f.strExport) <=
                       static_cast<int64_t>(RULE_FILE_MAX_TEXT_BYTES) * (bPlain ? 1 : 9)) {
                // Only the size may keep it out: the writer names every part of
                // a nested section on a line of its own, so a file near the
                // bound may come back past it.
                __builtin_trap();
            }
        }
    }

    // The site is opened with the identity it names, so that the load goes on to the node kinds.
    ACE_Configuration_Section_Key system;
    ACE_TString identify;
    if (heap.open_section(heap.root_section(), "System", 0, system) != 0 ||
        heap.get_string_value(system, "SiteIdentify", identify) != 0)
        return 0;
    CSiteConfigInfo site(identify.c_str(), 0);
    if (site.LoadFromFile(f.strFile.c_str()) == 0) {
        if (site.GetRootNode() == nullptr) __builtin_trap();
        CheckKinds(site, site.GetRootNode());
    }
    return 0;
}
