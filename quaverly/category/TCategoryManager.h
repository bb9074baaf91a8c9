#pragma once
// The library's category tree: the categories, the songs filed into each, the
// automatic filing of finished songs by the templates' rules, the categories
// made per song and by the user, and the files that keep all of it between
// runs ("CMPersistent.dat" for the tree, one song list per category, in the
// data folder). Changes are announced to the subscribers at once; the files
// are written whole once per idle turn (FlushAsync, put in place together
// and synced on a thread of the manager's own) and at destruction, each only
// when it changed. That thread writes every file of the folder, the notes of
// the songs being downloaded again ("CMReDownload.dat") too, in turns that
// keep their order, so no write puts older notes over newer ones; the one
// write a caller waits for is the note a song's reset depends on
// (NoteReDownload). A start mends what the program's end left between a
// song's record and the lists.
// User-interface thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include "quaverly/category/TCategory.h"
#include "quaverly/category/TCategoryAutoCfg.h"
#include "quaverly/engineclient/THashTable.h"
#include "quaverly/engineclient/UtilityRoutines.h"

class TCategoryManager;
class TCMFileReader;
class TCMFileSaver;
class TCMFileWriter;
class TCMInheritDTAContext;
class TCMInheritMetaInfoManagerContext;
class TDownloadingTaskAgent;
class TMetaInfo;
class TMetaInfoManager;
class TPYFastSearchManager;

// A subscriber of the manager. The constructor subscribes it, the destructor
// unsubscribes it.
class TCategoryManagerContext {
public:
    explicit TCategoryManagerContext(TCategoryManager* AManager);
    virtual ~TCategoryManagerContext();
    TCategoryManagerContext(const TCategoryManagerContext&) = delete;
    TCategoryManagerContext& operator=(const TCategoryManagerContext&) = delete;

    bool Attach();
    void Detach();

    virtual void OnCategoryMIAdded(const std::string& /*APath*/, const TMIKey& /*AKey*/) {}
    virtual void OnCategoryMIRemoved(const std::string& /*APath*/, const TMIKey& /*AKey*/) {}
    // AParentPath is empty for a root.
    virtual void OnCategoryAdded(const std::string& /*AParentPath*/, const std::string& /*APath*/) {}
    virtual void OnCategoryRemoved(const std::string& /*AParentPath*/, const std::string& /*APath*/) {}

    TCategoryManager* Manager;
    bool Attached = false;
};

// Where FillTreeView puts the tree (the library view's tree).
class TCMTreeSink {
public:
    virtual ~TCMTreeSink() = default;
    // Adds a node under AParent (null: top level) and answers it.
    virtual void* AddNode(void* AParent, const std::string& ACaption, TCategory* AData) = 0;
};

class TCategoryManager {
public:
    // Longest name a category may have: the files keep names in short texts.
    static constexpr size_t kMaxNameBytes = 255;
    // Deepest category (its ancestors): "CMPersistent.dat" holds no deeper
    // tree, so none is made. The user would have nested a list in a list two
    // hundred times.
    static constexpr int32_t kMaxDepth = 200;

    // Builds the tree from "CMPersistent.dat" in ADataDir when it is there,
    // else from the templates. The search index and the agent may be null;
    // the store and the index outlive the manager. AClock gives the time
    // (local date-time); none: the system's. AStopLoad is asked before each
    // category of the file is read: true stops the reading there, for a
    // program that is to end (LoadStopped); the part read is then neither
    // written nor replaced by the templates' tree.
    TCategoryManager(std::string ADataDir, TPYFastSearchManager* ASearchIndex, TDownloadingTaskAgent* AAgent,
                     TMetaInfoManager* AStore, std::string ATemplateFile,
                     std::function<TDateTime()> AClock = nullptr,
                     std::function<bool()> AStopLoad = nullptr);
    // Writes what changed, waits at most CloseWriteBound for the disk, and
    // frees the tree.
    ~TCategoryManager();
    TCategoryManager(const TCategoryManager&) = delete;
    TCategoryManager& operator=(const TCategoryManager&) = delete;

    // Drops the songs whose item or downloaded file is gone (a file missing
    // from a folder that is missing or empty does not count: the disk may be
    // away; nor does a song noted as being downloaded again, which keeps the
    // user's own lists only), files every complete song that is in none of
    // the categories made from the templates (the lists that filed it were
    // not written before the program ended), then subscribes to the store
    // and to the agent.
    void Start();
    void Stop();

    void FileMetaInfo(TMetaInfo* AItem);
    void FileMI(const TMIKey& AKey);
    // A category made by the user; false for a name that is empty or longer
    // than kMaxNameBytes, a parent that takes no children or is kMaxDepth
    // deep, or a path in use.
    bool CreateCategory(const std::string& AParentPath, const std::string& AName);
    void DeleteCategory(const std::string& APath);
    void AddMIToCategory(const std::string& APath, const TMIKey& AKey);
    void RemoveMIFromCategory(const std::string& APath, const TMIKey& AKey);
    void RemoveMIFromAllCategories(const TMIKey& AKey);
    // A song about to be downloaded again leaves the categories made from
    // the templates, which file it again once its download completes, and
    // keeps its place in the user's own. Until then (a start in between
    // too) its missing file takes it out of none of them.
    void RemoveMIForReDownload(const TMIKey& AKey);
    // The first half of RemoveMIForReDownload, before the song's files are
    // reset: a song in a list of the user's is noted as being downloaded
    // again, on the disk when this returns, so that a program ended before
    // the lists are written keeps it there. The note goes with the writing
    // thread's next turn, which this waits for, at most NoteWriteBound.
    // False when the song needed a note that is not on the disk (the write
    // failed or is still under way; logged): its files must not be reset,
    // and it is not noted. A song of a command whose notes were refused
    // (NoteReDownloads) is refused again without another write.
    bool NoteReDownload(const TMIKey& AKey);
    // NoteReDownload for the songs one command downloads again, with one
    // write of the notes for all of them: each song's own reset then finds
    // it noted and writes nothing. False when the notes of some were
    // refused: their own resets are refused until the command's end
    // (ForgetReDownloadsKeptFinished).
    bool NoteReDownloads(const std::vector<TMIKey>& AKeys);
    // The end of a command of NoteReDownloads: songs noted for it that it
    // kept finished (not reset after all) are no longer noted; the notes are
    // written at the next flush. A program ended before then finds such a
    // song noted and complete, which its start files as it is and forgets.
    void ForgetReDownloadsKeptFinished(const std::vector<TMetaInfo*>& AItems);
    TCategory* FindCategory(const std::string& APath) const;
    TCategory* FindFirstCategoryOfMI(const TMIKey& AKey) const;
    // The paths of the categories holding the song, in the order it entered them.
    std::vector<std::string> CategoriesOfMI(const TMIKey& AKey) const;
    void FillTreeView(TCMTreeSink& ATree) const;
    // False when already subscribed.
    bool Subscribe(TCategoryManagerContext* AContext);
    bool Unsubscribe(TCategoryManagerContext* AContext);

    // Hands every song list, the tree and the notes that changed since the
    // last flush to the manager's writing thread, as one turn, and returns
    // without waiting for the disk. False when a file of an earlier flush
    // could not be written (it is logged, and its whole turn is tried again
    // after the next change and at destruction).
    bool FlushAsync();
    // FlushAsync, then waits until the files are in place; false when one
    // could not be written.
    bool Flush();
    // Nothing changed since the last flush.
    bool HasUnsavedChanges() const { return m_bStructureDirty || !m_DirtyLists.empty() || m_bReDownloadsDirty; }
    // The songs were filed from a store that did not load whole: from now on
    // no file is written, and the files stay as the last run left them (a
    // file handed to the writing thread before is still put in place).
    void KeepFilesAsTheyAre();
    // Bytes written to the category files since creation, by the flushes
    // that finished.
    uint64_t BytesWritten() const;

    // The bytes of "CMPersistent.dat" for the tree as it stands.
    std::string PersistentFileData() const;
    // The song list file of a path: 40 hexadecimal digits of its SHA-1.
    std::string MIListFileName(const std::string& APath) const;

    // Called by the categories.
    void NotifyMIAdded(const std::string& APath, const TMIKey& AKey);
    void NotifyMIRemoved(const std::string& APath, const TMIKey& AKey);
    void NotifyCategoryAdded(const std::string& AParentPath, const std::string& APath);
    void NotifyCategoryRemoved(const std::string& AParentPath, const std::string& APath);
    // Marks the tree file (the song list of a path) for the next flush.
    void SaveStructure();
    void SaveMIList(const std::string& APath);
    // Makes a child of AParent from the template section, and its static
    // children; the name is AName, else the template's name. Null when the
    // template is missing, the path is in use or AParent is kMaxDepth deep.
    // Templates that refer to each other can describe a tree without end
    // (or one that doubles at every level): the subtree stops at kMaxDepth
    // and at TCategoryAutoCfg::kMaxRecords categories, which no template
    // file that reads whole exceeds.
    TCategory* CreateCategoryFromTemplate(TCategory* AParent, const std::string& ASection,
                                          const std::string& AName);
    TDateTime Now() const { return m_Clock(); }
    // The store's item of the key; the song being filed is looked up once.
    TMetaInfo* ItemOf(const TMIKey& AKey) const;
    // A template's "NodeName" as an operand, read once.
    const TCMOperand& NodeNameOperand(const TCategoryRecord* ATemplate);

    bool Loading = false;
    bool Destroying = false;
    THashTable CategoriesByPath{1024};
    std::vector<TCategory*> Roots;
    std::unique_ptr<TCategoryAutoCfg> Templates;
    TMetaInfoManager* MetaInfoManager;
    TDownloadingTaskAgent* Agent;
    TPYFastSearchManager* SearchIndex;
    std::unique_ptr<TCMInheritMetaInfoManagerContext> MIManagerSubscriber;
    std::unique_ptr<TCMInheritDTAContext> AgentSubscriber;
    std::string DataDir;
    std::string TemplateFile;
    std::vector<TCategoryManagerContext*> Subscribers;
    THashTable CategoriesByMI{50000};
    bool LoadedFromFile = false;
    bool LoadStopped = false;
    // How long the destruction waits for the last files to be in place.
    std::chrono::milliseconds CloseWriteBound{5000};
    // How long a song's reset waits for its note to be on the disk: a disk
    // that does not answer refuses the reset rather than hold the window.
    std::chrono::milliseconds NoteWriteBound{10000};

private:
    friend class TCategory;
    // Reads the tree again in place, for the fuzz targets.
    friend class TCategoryManagerTestAccess;
    // Builds the tree from the files, else from the templates.
    void Load();
    // Finishes or undoes the saver's turn that the program's end cut.
    void FinishCutTurn();
    // Files the complete songs that are in no category made from the templates.
    void FileUnfiledSongs();
    // Whether a category holding the song is one made from the templates
    // (AFromTemplate) or one of the user's own (not AFromTemplate).
    bool IsInCategoryOfKind(const TMIKey& AKey, bool AFromTemplate) const;
    void LeaveTemplateCategories(const TMIKey& AKey);
    TCategory* NewCategory(TCategory* AParent, const std::string& AName, bool AIsRoot,
                           const TCategoryRecord* ATemplate);
    void IndexCategory(TCategory* ACategory);
    void ForgetCategory(TCategory* ACategory);
    void BuildFromTemplates();
    struct TTemplateBuild {
        int32_t Budget = TCategoryAutoCfg::kMaxRecords;  // categories it may still make
        bool Refused = false;
    };
    TCategory* MakeFromTemplate(TCategory* AParent, const std::string& ASection, const std::string& AName,
                                TTemplateBuild& ABuild);
    void RemoveEmptyUpwards(TCategory* ACategory);
    // Takes the songs out of the subtree (pre-order, each announced) and
    // collects (parent path, path) of the subtree in pre-order.
    void EmptySubtree(TCategory* ACategory, std::vector<std::pair<std::string, std::string>>& APairs);
    void FreeTree();
    // Takes the song's list of paths out of CategoriesByMI and frees it.
    void ExtractMIPathList(const std::string& AKey);

    // The files.
    bool SavePersistentFile(bool AWithLists);
    void WriteCategory(TCMFileWriter& AWriter, const TCategory* ACategory) const;
    std::string MIListFileData(const TCategory* ACategory) const;
    // Reads the tree from the file's bytes; false when they are damaged.
    bool LoadPersistentFile(const std::string& AData);
    bool ReadCategory(TCMFileReader& AReader, TCategory* AParent, int32_t ADepth, bool ASkip);
    void ReadMIListFile(TCategory* ACategory);
    // The songs being downloaded again ("CMReDownload.dat").
    std::string ReDownloadFileData() const;
    void ReadReDownloadFile();
    // A song being downloaded again is finished or gone.
    void EndReDownload(const TMIKey& AKey);
    // Marks "CMReDownload.dat" for the next flush.
    void SaveReDownloads();
    bool MayWriteReDownloads() const;
    // Notes the songs of AKeys that are in a list of the user's and not
    // noted yet, on the disk; the songs whose note is not there are not
    // noted, and go into ARefused (may be null). False when there were any.
    bool NoteOnDisk(const std::vector<TMIKey>& AKeys, std::set<std::string>* ARefused);
    // The entry of "CMReDownload.dat" in the writing thread's turn: its
    // bytes, or none to delete it when no song is noted.
    std::optional<std::string> ReDownloadFileEntry() const;
    void SetAsideDamagedFile(const std::string& AName);
    // Takes the names the writing thread failed on, logs them and marks
    // their files for the flush after the next change; false when there were any.
    bool CollectWriteFailures();

    friend class TCMInheritMetaInfoManagerContext;
    std::function<TDateTime()> m_Clock;
    std::function<bool()> m_StopLoad;
    TMetaInfo* m_pFilingItem = nullptr;
    TMIKey m_FilingKey{};
    std::unordered_map<const TCategoryRecord*, TCMOperand> m_NodeNameOperands;
    std::set<std::string> m_DirtyLists;
    // Paths whose list file is there but could not be read at the start: the
    // file is left as it is until the next start.
    std::set<std::string> m_UnreadLists;
    bool m_bStructureDirty = false;
    bool m_bFlushFailed = false;
    bool m_bKeepFiles = false;
    // The category path of every song list file handed to the saver.
    std::map<std::string, std::string> m_PathOfFile;
    std::unique_ptr<TCMFileSaver> m_pSaver;
    size_t m_nMIPathLists = 0;  // entries of CategoriesByMI
    // Key texts of the songs downloaded again that kept categories of the user's.
    std::set<std::string> m_ReDownloads;
    bool m_bReDownloadsDirty = false;
    // "CMReDownload.dat" is there but could not be read at the start: it is
    // left as it is, and no song is taken out for a missing file meanwhile.
    bool m_bReDownloadsUnread = false;
    // Key texts of the songs whose command's notes were refused, until the
    // command's end.
    std::set<std::string> m_RefusedReDownloads;
    // The last turn of the writing thread whose notes could not be written.
    uint64_t m_nReDownloadsFailedTurn = 0;
};
