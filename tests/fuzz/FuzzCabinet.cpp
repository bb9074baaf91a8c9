// A downloaded cabinet on any bytes: extracted into its target folder, or
// refused with no file written (folders made for members may stay). Nothing
// may appear outside the target folder, and no temporary file may stay
// behind: a whole extraction leaves at most one file a member.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <mspack.h>

#include "FuzzScratchDir.h"
#include "quaverly/svrfile/TCabinetReader.h"

namespace fs = std::filesystem;

namespace {

// Members that would unpack to more than this are skipped: a few kilobytes
// of cabinet can declare gigabytes, which says nothing about the names.
const uint64_t kMaxUnpacked = 4u << 20;

// The members' declared size in all, and their count.
uint64_t DeclaredSize(const std::string& ACab, size_t& ACount) {
    mscab_decompressor* d = mspack_create_cab_decompressor(nullptr);
    uint64_t n = 0;
    ACount = 0;
    if (mscabd_cabinet* c = d->open(d, ACab.c_str())) {
        for (mscabd_file* f = c->files; f != nullptr; f = f->next, ++ACount) n += f->length;
        d->close(d, c);
    }
    mspack_destroy_cab_decompressor(d);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string sRoot = fuzzscratch::Dir() + "/prog/";
    static TCabinetReader reader;
    std::error_code ec;
    fs::remove_all(sRoot, ec);
    fs::create_directories(sRoot + "svrfileman");
    const std::string sCab = sRoot + "svrfileman/in.cab";
    fuzzscratch::WriteFile(sCab, data, size);
    size_t nMembers = 0;
    if (DeclaredSize(sCab, nMembers) > kMaxUnpacked) return 0;

    std::string sError;
    bool bOk = reader.ExtractAll(sCab, sRoot, "t", "", sError);
    if (bOk == !sError.empty()) std::abort();
    size_t nFiles = 0;
    for (const auto& e : fs::recursive_directory_iterator(sRoot)) {
        const std::string p = e.path().string();
        if (p == sCab || p == sRoot + "svrfileman") continue;
        if (p.compare(0, sRoot.size() + 2, sRoot + "t/") != 0 && p != sRoot + "t") std::abort();
        if (e.is_regular_file()) ++nFiles;
    }
    if (nFiles > (bOk ? nMembers : 0)) std::abort();
    return 0;
}
