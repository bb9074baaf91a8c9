#include "quaverly/metadata/TLocDirSnapshot.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <system_error>

#include "hash/CRC32C.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "text/GbkPath.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/metadata/MIValueStream.h"

namespace {

const char kMagic[] = "QVLocDirSnapshot";
// 2: each record names its file's state. 3: the bytes end in their checksum.
const int32_t kVersion = 3;
const size_t kChecksumBytes = 4;
// A folder holds at most a few thousand records of a few hundred bytes.
const int64_t kMaxSnapshotBytes = int64_t(1) << 30;
const char kItemExt[] = ".mfd";
// The fewest bytes an entry takes: a name of one character and ".mfd" as a
// short text (tag, length, five bytes), its file's seven numbers, and the
// length of an empty record (tag and one byte).
const size_t kMinEntryBytes = 2 + 5 + 7 * 8 + 2;
// A store folder holds at most 5,000 files: their entries are reserved at
// once, a longer list grows as it is read.
const size_t kMaxReservedEntries = 8192;

bool Earlier(int64_t ASec, int64_t ANsec, const struct timespec& AThan) {
    return ASec < AThan.tv_sec || (ASec == AThan.tv_sec && ANsec < AThan.tv_nsec);
}

// The numbers' bytes, each little-endian in eight bytes.
std::string Int64Bytes(std::initializer_list<uint64_t> AValues) {
    std::string s;
    for (const uint64_t v : AValues)
        for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

int64_t GetInt64(TMIReader& AReader) {
    uint8_t b[8];
    AReader.ReadBytes(b, sizeof b);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
    return static_cast<int64_t>(v);
}

std::string StampBytes(const TFolderStamp& AStamp) {
    return Int64Bytes({AStamp.Device, AStamp.Inode, static_cast<uint64_t>(AStamp.ChangeSec),
                       static_cast<uint64_t>(AStamp.ChangeNsec),
                       static_cast<uint64_t>(AStamp.ModifySec),
                       static_cast<uint64_t>(AStamp.ModifyNsec)});
}

std::string FileStampBytes(const TFileStamp& AStamp) {
    return Int64Bytes(
        {AStamp.Device, AStamp.Inode, static_cast<uint64_t>(AStamp.Size),
         static_cast<uint64_t>(AStamp.ModifySec), static_cast<uint64_t>(AStamp.ModifyNsec),
         static_cast<uint64_t>(AStamp.ChangeSec), static_cast<uint64_t>(AStamp.ChangeNsec)});
}

TFileStamp GetFileStamp(TMIReader& AReader) {
    // One read for the seven numbers: a snapshot holds thousands.
    uint8_t b[7 * 8];
    AReader.ReadBytes(b, sizeof b);
    auto at = [&b](int AIndex) {
        uint64_t v;
        std::memcpy(&v, b + 8 * AIndex, sizeof v);
        return le64toh(v);
    };
    TFileStamp stamp;
    stamp.Device = at(0);
    stamp.Inode = at(1);
    stamp.Size = static_cast<int64_t>(at(2));
    stamp.ModifySec = static_cast<int64_t>(at(3));
    stamp.ModifyNsec = static_cast<int64_t>(at(4));
    stamp.ChangeSec = static_cast<int64_t>(at(5));
    stamp.ChangeNsec = static_cast<int64_t>(at(6));
    return stamp;
}

// AStat gets the file's state before it is read: a write after that moves
// the change time past the stamp.
bool ReadAllFrom(int AFd, std::string& AData, int64_t ALimit, struct stat& AStat) {
    AData.clear();
    if (::fstat(AFd, &AStat) != 0 || !S_ISREG(AStat.st_mode) || AStat.st_size > ALimit)
        return false;
    AData.resize(static_cast<size_t>(AStat.st_size));
    size_t got = 0;
    while (got < AData.size()) {
        const ssize_t n = ::read(AFd, AData.data() + got, AData.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    // A file that grew since fstat is read to its end.
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(AFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (static_cast<int64_t>(AData.size()) + n > ALimit) return false;
        AData.append(buf, static_cast<size_t>(n));
    }
}

// A listing names each file once: a snapshot that names one twice is not
// one of the folder. Each start asks it of every name, so the names' hashes
// go into one open table rather than a node each.
template <class T>
bool NamesOneTwice(const std::vector<T>& AItems) {
    struct TSlot {
        size_t Hash = 0;
        size_t Index = SIZE_MAX;
    };
    size_t size = 16;
    while (size < 2 * AItems.size()) size *= 2;
    std::vector<TSlot> slots(size);
    for (size_t i = 0; i < AItems.size(); ++i) {
        const std::string_view name = AItems[i].Name;
        const size_t hash = std::hash<std::string_view>()(name);
        for (size_t at = hash & (size - 1);; at = (at + 1) & (size - 1)) {
            TSlot& slot = slots[at];
            if (slot.Index == SIZE_MAX) {
                slot.Hash = hash;
                slot.Index = i;
                break;
            }
            if (slot.Hash == hash && AItems[slot.Index].Name == name) return true;
        }
    }
    return false;
}

bool WriteAllTo(int AFd, const std::string& AData) {
    size_t done = 0;
    while (done < AData.size()) {
        const ssize_t n = ::write(AFd, AData.data() + done, AData.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool EndsWithItemExt(const std::string& AName) {
    return AName.size() > 4 && SameTextNoCase(AName.substr(AName.size() - 4), kItemExt);
}

// A name a listing of the folder can give: one part, which the load may open
// in the folder.
bool IsOwnName(const std::string& AName) {
    return std::memchr(AName.data(), '\0', AName.size()) == nullptr && kitholm::IsBareName(AName);
}

}  // namespace

bool TFolderStamp::operator==(const TFolderStamp& AOther) const {
    return Device == AOther.Device && Inode == AOther.Inode && ChangeSec == AOther.ChangeSec &&
           ChangeNsec == AOther.ChangeNsec && ModifySec == AOther.ModifySec &&
           ModifyNsec == AOther.ModifyNsec;
}

bool StampFolder(int AFolderFd, TFolderStamp& AStamp) {
    struct stat st {};
    if (AFolderFd < 0 || ::fstat(AFolderFd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    AStamp.Device = st.st_dev;
    AStamp.Inode = st.st_ino;
    AStamp.ChangeSec = st.st_ctim.tv_sec;
    AStamp.ChangeNsec = st.st_ctim.tv_nsec;
    AStamp.ModifySec = st.st_mtim.tv_sec;
    AStamp.ModifyNsec = st.st_mtim.tv_nsec;
    return true;
}

bool TFileStamp::operator==(const TFileStamp& AOther) const {
    return Device == AOther.Device && Inode == AOther.Inode && Size == AOther.Size &&
           ModifySec == AOther.ModifySec && ModifyNsec == AOther.ModifyNsec &&
           ChangeSec == AOther.ChangeSec && ChangeNsec == AOther.ChangeNsec;
}

TFileStamp StampOf(const struct stat& AStat) {
    TFileStamp stamp;
    stamp.Device = AStat.st_dev;
    stamp.Inode = AStat.st_ino;
    stamp.Size = AStat.st_size;
    stamp.ModifySec = AStat.st_mtim.tv_sec;
    stamp.ModifyNsec = AStat.st_mtim.tv_nsec;
    stamp.ChangeSec = AStat.st_ctim.tv_sec;
    stamp.ChangeNsec = AStat.st_ctim.tv_nsec;
    return stamp;
}

// ---------------------------------------------------------------- snapshot

bool TLocDirSnapshot::TBuffer::Map(int AFd, size_t ASize) {
    Free();
    void* p = ::mmap(nullptr, ASize, PROT_READ, MAP_PRIVATE | MAP_POPULATE, AFd, 0);
    if (p == MAP_FAILED) return false;
    Data = static_cast<const char*>(p);
    Size = ASize;
    return true;
}

void TLocDirSnapshot::TBuffer::Free() {
    if (Data != nullptr) ::munmap(const_cast<char*>(Data), Size);
    Data = nullptr;
    Size = 0;
}

void TLocDirSnapshot::Clear() {
    m_Entries.clear();
    m_Entries.shrink_to_fit();
    m_Data.Free();
}

std::string TLocDirSnapshot::Encode(const std::string& AFolderName, const TFolderStamp& AStamp,
                                    const std::vector<TRecord>& ARecords) {
    TMIWriter w;
    w.WriteString(kMagic);
    w.WriteInteger(kVersion);
    w.WriteString(AFolderName);
    const std::string stamp = StampBytes(AStamp);
    w.WriteBytes(stamp.data(), stamp.size());
    w.WriteInteger(static_cast<int32_t>(ARecords.size()));
    for (const TRecord& record : ARecords) {
        w.WriteString(record.Name);
        const std::string stampBytes = FileStampBytes(record.Stamp);
        w.WriteBytes(stampBytes.data(), stampBytes.size());
        w.WriteInteger(static_cast<int32_t>(record.Bytes.size()));
        w.WriteBytes(record.Bytes.data(), record.Bytes.size());
    }
    // The end is marked: a file cut short has no mark where it ends. The
    // checksum of every byte before it tells a snapshot damaged in place.
    w.WriteString(kMagic);
    std::string data = w.Data();
    const uint32_t crc = kitholm::CRC32C(data.data(), data.size());
    for (size_t i = 0; i < kChecksumBytes; ++i) data.push_back(static_cast<char>(crc >> (8 * i)));
    return data;
}

bool TLocDirSnapshot::Read(const std::string& APath, const std::string& AFolderName,
                           const TFolderStamp& AStamp) {
    Clear();
    try {
        const int fd = kitholm::OpenFile(APath, O_RDONLY | O_NONBLOCK);
        if (fd < 0) return false;
        struct stat st {};
        const bool bMapped = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                             st.st_size <= kMaxSnapshotBytes &&
                             m_Data.Map(fd, static_cast<size_t>(st.st_size));
        ::close(fd);
        if (!bMapped || m_Data.Size < kChecksumBytes) {
            Clear();
            return false;
        }
        const size_t size = m_Data.Size - kChecksumBytes;
        TMIReader r(m_Data.Data, size);
        bool ok = r.ReadString() == kMagic && r.ReadInteger() == kVersion &&
                  r.ReadString() == AFolderName;
        TFolderStamp stamp;
        if (ok) {
            stamp.Device = static_cast<uint64_t>(GetInt64(r));
            stamp.Inode = static_cast<uint64_t>(GetInt64(r));
            stamp.ChangeSec = GetInt64(r);
            stamp.ChangeNsec = GetInt64(r);
            stamp.ModifySec = GetInt64(r);
            stamp.ModifyNsec = GetInt64(r);
            ok = stamp == AStamp;
        }
        // Only the snapshot of the folder as it stands is worth the pass
        // over its bytes.
        if (ok) {
            const auto* end = reinterpret_cast<const uint8_t*>(m_Data.Data + size);
            uint32_t crc = 0;
            for (size_t i = kChecksumBytes; i > 0; --i) crc = crc << 8 | end[i - 1];
            ok = kitholm::CRC32C(m_Data.Data, size) == crc;
        }
        const int32_t count = ok ? r.ReadInteger() : -1;
        ok = ok && count >= 0 && static_cast<size_t>(count) <= r.Remaining();
        // The count is the file's word: only what its bytes can hold is
        // reserved.
        if (ok)
            m_Entries.reserve(std::min(
                {static_cast<size_t>(count), r.Remaining() / kMinEntryBytes, kMaxReservedEntries}));
        for (int32_t i = 0; ok && i < count; ++i) {
            TEntry e;
            e.Name = r.ReadString();
            e.Stamp = GetFileStamp(r);
            const int32_t length = r.ReadInteger();
            ok = length >= 0 && static_cast<size_t>(length) <= r.Remaining() &&
                 EndsWithItemExt(e.Name) && IsOwnName(e.Name);
            if (!ok) break;
            e.Record = std::string_view(m_Data.Data + r.Position(), static_cast<size_t>(length));
            r.Skip(static_cast<size_t>(length));
            m_Entries.push_back(std::move(e));
        }
        if (ok && r.ReadString() == kMagic && r.Remaining() == 0 && !NamesOneTwice(m_Entries))
            return true;
    } catch (const std::exception&) {
        // Damage, or no memory for what the file holds: the folder is listed
        // from its files, as without a snapshot.
    }
    Clear();
    return false;
}

// ---------------------------------------------------------------- writer

bool TLocDirSnapshotWriter::Begin(const std::string& APath, int AFolderFd,
                                  const std::string& AFolderName, const TFolderStamp* AListed) {
    Abandon();
    m_Path = APath;
    m_Temporary = APath + ".tmp";
    m_FolderName = AFolderName;
    m_FolderFd = AFolderFd;
    // Created afresh, its time is the clock's now.
    m_Fd = kitholm::CreateFreshFile(m_Temporary, O_RDWR);
    if (m_Fd < 0) return false;
    struct stat st {};
    if (::fstat(m_Fd, &st) != 0 || !StampFolder(AFolderFd, m_Stamp) ||
        !Earlier(m_Stamp.ChangeSec, m_Stamp.ChangeNsec, st.st_mtim) ||
        (AListed != nullptr && *AListed != m_Stamp)) {
        Abandon();
        return false;
    }
    m_Begun = st.st_mtim;
    return true;
}

void TLocDirSnapshotWriter::Add(const std::string& AName, const TFileStamp& AStamp,
                                std::string ARecord) {
    if (m_Fd < 0) return;
    // Only names the load opens as they are (the key and ".mfd") stand for
    // their files; a record too long for the snapshot's lengths is left to its
    // file, and so is a file written in the tick the taking began (a second
    // write in that tick would keep its stamp).
    const bool bPlain = AName.size() > 4 && AName.compare(AName.size() - 4, 4, kItemExt) == 0;
    if (!bPlain || ARecord.size() > 0x7FFFFFFFu ||
        !Earlier(AStamp.ChangeSec, AStamp.ChangeNsec, m_Begun)) {
        Abandon();
        return;
    }
    m_Records.push_back({AName, AStamp, std::move(ARecord)});
}

bool TLocDirSnapshotWriter::Finish() {
    if (m_Fd < 0) return false;
    // Two names of the folder may give one key ("X.mfd" and "X.MFD"), whose
    // file is then read twice; such a snapshot would never be read.
    if (NamesOneTwice(m_Records)) {
        Abandon();
        return false;
    }
    const std::string data = TLocDirSnapshot::Encode(m_FolderName, m_Stamp, m_Records);
    m_Records.clear();
    // On the medium before it is named: after a crash the name holds the
    // old snapshot or the whole new one.
    bool ok = WriteAllTo(m_Fd, data) && kitholm::SyncFileData(m_Fd);
    if (::close(m_Fd) != 0) ok = false;
    m_Fd = -1;
    // A folder changed while it was read has records the snapshot may lack.
    TFolderStamp now;
    ok = ok && StampFolder(m_FolderFd, now) && now == m_Stamp;
    if (ok) ok = kitholm::RenameReplace(m_Temporary, m_Path);
    if (!ok) kitholm::DeleteFile(m_Temporary);
    return ok;
}

void TLocDirSnapshotWriter::Abandon() {
    m_Records.clear();
    if (m_Fd < 0) return;
    ::close(m_Fd);
    m_Fd = -1;
    kitholm::DeleteFile(m_Temporary);
}

// ---------------------------------------------------------------- load

struct TLocDirLoad::TFolder {
    ~TFolder() {
        Writer.Abandon();
        if (Fd >= 0) ::close(Fd);
    }
    std::string Path;
    std::string Name;
    std::string SnapshotPath;
    int Fd = -1;
    size_t First = 0;
    size_t End = 0;
    bool FromSnapshot = false;
    TLocDirSnapshot Snapshot;
    TFolderStamp Listed;  // the folder's state its snapshot describes
    // Written by the checking thread until Checked: per snapshot entry, its
    // file is as the snapshot stamped it.
    std::vector<bool> Unchanged;
    int32_t Changed = 0;
    bool Checked = false;
    bool Settled = false;  // the load has seen the check
    TLocDirSnapshotWriter Writer;
};

TLocDirLoad::TLocDirLoad(std::string ASnapshotFolder)
    : m_SnapshotFolder(std::move(ASnapshotFolder)) {}

TLocDirLoad::~TLocDirLoad() {
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_bStopping = true;
    }
    m_ToCheck.notify_all();
    if (m_Checker.joinable()) m_Checker.join();
}

void TLocDirLoad::CheckFiles() {
    for (;;) {
        TFolder* f = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_Lock);
            m_ToCheck.wait(lock, [this] { return m_bStopping || !m_Unchecked.empty(); });
            if (m_bStopping) return;
            f = m_Unchecked.front();
            m_Unchecked.pop_front();
        }
        std::vector<bool> unchanged;
        const int32_t nChanged = CompareFiles(*f, unchanged);
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            f->Unchanged = std::move(unchanged);
            f->Changed = nChanged;
            f->Checked = true;
        }
        m_Checked.notify_all();
    }
}

int32_t TLocDirLoad::CompareFiles(const TFolder& AFolder, std::vector<bool>& AUnchanged) {
    // The snapshot and the descriptor stay until the folder is checked.
    const auto& entries = AFolder.Snapshot.Entries();
    int32_t nChanged = 0;
    try {
        AUnchanged.assign(entries.size(), false);
        for (size_t i = 0; i < entries.size(); ++i) {
            struct stat st {};
            AUnchanged[i] =
                ::fstatat(AFolder.Fd, kitholm::NativePath(entries[i].Name).c_str(), &st, 0) == 0 &&
                S_ISREG(st.st_mode) && StampOf(st) == entries[i].Stamp;
            if (!AUnchanged[i]) ++nChanged;
        }
    } catch (const std::exception&) {
        // Files not looked at are read from themselves.
        AUnchanged.clear();
        nChanged = static_cast<int32_t>(entries.size());
    }
    return nChanged;
}

void TLocDirLoad::AwaitCheck(TFolder& AFolder) {
    if (!AFolder.FromSnapshot || AFolder.Settled) return;
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Checked.wait(lock, [&AFolder] { return AFolder.Checked; });
    }
    AFolder.Settled = true;
    m_nChangedFiles += AFolder.Changed;
    // The changed files are read from themselves, and the folder's snapshot
    // taken again with their new records, of the state its names are of.
    if (AFolder.Changed > 0)
        AFolder.Writer.Begin(AFolder.SnapshotPath, AFolder.Fd, AFolder.Name, &AFolder.Listed);
}

std::vector<std::string> TLocDirLoad::ListFolder(const std::string& APath,
                                                 const std::string& AFolderName, size_t AFirstKey) {
    std::vector<std::string> names;
    auto folder = std::make_unique<TFolder>();
    folder->Path = APath;
    folder->Name = AFolderName;
    folder->First = folder->End = AFirstKey;
    folder->Fd = kitholm::OpenFile(APath, O_RDONLY | O_DIRECTORY);
    TFolderStamp stamp;
    const std::string snapshot = m_SnapshotFolder + AFolderName + ".smfd";
    folder->SnapshotPath = snapshot;
    if (folder->Fd >= 0 && StampFolder(folder->Fd, stamp) &&
        folder->Snapshot.Read(snapshot, AFolderName, stamp)) {
        folder->FromSnapshot = true;
        folder->Listed = stamp;
        ++m_nFromSnapshots;
        names.reserve(folder->Snapshot.Entries().size());
        for (const auto& e : folder->Snapshot.Entries()) names.push_back(e.Name);
        // Each file is looked at once, while the load reads the folders
        // before it: one written in place leaves its folder as it was.
        if (!m_Checker.joinable() && !m_bCheckHere) {
            try {
                m_Checker = std::thread([this] { CheckFiles(); });
            } catch (const std::system_error&) {
                m_bCheckHere = true;
            }
        }
        if (m_bCheckHere) {
            folder->Changed = CompareFiles(*folder, folder->Unchanged);
            folder->Checked = true;
        } else {
            {
                std::lock_guard<std::mutex> lock(m_Lock);
                m_Unchecked.push_back(folder.get());
            }
            m_ToCheck.notify_one();
        }
    } else if (folder->Fd >= 0) {
        ++m_nFromFiles;
        if (m_nFromFiles == 1) MakeDirectoryPath(m_SnapshotFolder);
        folder->Writer.Begin(snapshot, folder->Fd, AFolderName);
        const int listFd = ::openat(folder->Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (dir == nullptr && listFd >= 0) ::close(listFd);
        while (dir != nullptr) {
            const struct dirent* e = ::readdir(dir);
            if (e == nullptr) break;
            if (e->d_type != DT_REG) {
                if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) continue;
                struct stat st {};
                if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
                    continue;
                // A linked file changes without its folder.
                folder->Writer.Abandon();
            }
            std::string name = kitholm::Utf8ToGbk(e->d_name);
            if (EndsWithItemExt(name)) names.push_back(std::move(name));
        }
        if (dir != nullptr) ::closedir(dir);
    }
    folder->End = AFirstKey + names.size();
    if (names.empty()) folder->Writer.Abandon();
    m_Folders.push_back(std::move(folder));
    return names;
}

TLocDirLoad::TFolder* TLocDirLoad::FolderOf(size_t AIndex) {
    auto it = std::upper_bound(
        m_Folders.begin(), m_Folders.end(), AIndex,
        [](size_t AKey, const std::unique_ptr<TFolder>& AFolder) { return AKey < AFolder->End; });
    return it != m_Folders.end() && (*it)->First <= AIndex ? it->get() : nullptr;
}

bool TLocDirLoad::Record(size_t AIndex, const std::string& AFolder, const std::string& AName,
                         std::string_view& AData) {
    m_bFromSnapshot = false;
    TFolder* f = FolderOf(AIndex);
    // A key listed in two folders is read where the store finds it, as
    // the item file's own load would.
    const bool bOwnFolder = f != nullptr && f->Path == AFolder;
    if (f != nullptr) AwaitCheck(*f);
    if (bOwnFolder && f->FromSnapshot) {
        const size_t at = AIndex - f->First;
        const auto& entry = f->Snapshot.Entries()[at];
        if (entry.Name == AName && at < f->Unchanged.size() && f->Unchanged[at]) {
            if (f->Writer.Active())
                f->Writer.Add(entry.Name, entry.Stamp, std::string(entry.Record));
            AData = entry.Record;
            m_bFromSnapshot = true;
            return true;
        }
    }
    if (f != nullptr && !bOwnFolder) f->Writer.Abandon();
    const int fd =
        bOwnFolder
            ? ::openat(f->Fd, kitholm::NativePath(AName).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
            : kitholm::OpenFile(CombinePath(AFolder, AName), O_RDONLY | O_NONBLOCK);
    struct stat st {};
    const bool ok = fd >= 0 && ReadAllFrom(fd, m_Read, kMaxSnapshotBytes, st);
    if (fd >= 0) ::close(fd);
    if (f != nullptr && f->Writer.Active()) {
        if (ok)
            f->Writer.Add(AName, StampOf(st), m_Read);
        else
            f->Writer.Abandon();
    }
    AData = m_Read;
    return ok;
}

void TLocDirLoad::Distrust(size_t AIndex) {
    TFolder* f = FolderOf(AIndex);
    if (f == nullptr || !f->FromSnapshot) return;
    f->Writer.Abandon();
    // Its mapping stays readable for the folder's other keys.
    kitholm::DeleteFile(f->SnapshotPath);
}

void TLocDirLoad::Done(size_t AIndex) {
    TFolder* f = FolderOf(AIndex);
    if (f == nullptr || AIndex + 1 != f->End) return;
    AwaitCheck(*f);
    // A snapshot stands for the whole folder: each of its names has its record.
    if (f->Writer.Count() == f->End - f->First)
        f->Writer.Finish();
    else
        f->Writer.Abandon();
    f->Snapshot.Clear();
    if (f->Fd >= 0) ::close(f->Fd);
    f->Fd = -1;
}
