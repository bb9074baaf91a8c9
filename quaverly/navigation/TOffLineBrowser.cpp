/*
 * Reads, extends and rewrites an on-disk cache of categories and songs, and copies cached parts of
 * it into the browser manager's global user tree. Loading turns each line of the main file into a
 * node of the offline tree; song files are opened later, when a cached category is copied across.
 * New entries go the other way: the song file is written, then the main file, then the offline
 * tree is extended. JoinFields and SplitLine are the two halves of one line format and must change
 * together. Lines have to stand parent before child, because a parent is looked up by key as its
 * child's line is read.
 */
#include "quaverly/navigation/TOffLineBrowser.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "hash/SHA1.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "text/AsciiTable.h"
#include "text/GbkPath.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/navigation/TGlobalGuideNode.h"
#include "quaverly/navigation/TMusicMetaInfoNode.h"
#include "quaverly/navigation/TOffLineGuideNode.h"

namespace {

const int32_t kError = 1;
const int32_t kInfo = 2;
const int32_t kDetail = 4;
// Bytes a data file's name (".dat" included) may take on disk.
const size_t kMaxDiskName = 200;

// True for an empty string too, since nothing is found in it. The line parsers use it to refuse a
// field that is present but holds only white space.
bool IsBlank(const std::string& AText) {
    return AText.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Takes an unsigned char so that GBK bytes from 0x80 up are not negative and do not fall under the
// control-character test. It judges one byte alone, so callers must step by CharLength, or the
// second byte of a GBK character could be mistaken for '\' or '|'.
bool IsForbiddenNameByte(unsigned char c) {
    switch (c) {
        case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
            return true;
        default:
            return c < 0x20;
    }
}

// Bytes of the GBK character at AAt: a second byte ('\', '|') is no character of its own.
size_t CharLength(const std::string& AText, size_t AAt) {
    return kitholm::GbkCharLength(reinterpret_cast<const unsigned char*>(AText.data()) + AAt,
                                  AText.size() - AAt);
}

// The file's lines without their ends; the empty piece after a final line
// end is no line. False when the file cannot be read.
bool ReadLines(const std::string& AFileName, std::vector<std::string>& ALines) {
    std::string sData;
    if (!kitholm::ReadWholeFile(AFileName, &sData)) return false;
    // An empty line inside the file is kept as an empty string, so the caller sees it and decides:
    // "a\r\n\r\nb" gives "a", "" and "b". One CR before the LF is dropped, so files with bare LF
    // ends read the same.
    size_t nStart = 0;
    while (nStart < sData.size()) {
        size_t nEnd = sData.find('\n', nStart);
        if (nEnd == std::string::npos) nEnd = sData.size();
        size_t nLength = nEnd - nStart;
        if (nLength > 0 && sData[nStart + nLength - 1] == '\r') --nLength;
        ALines.emplace_back(sData, nStart, nLength);
        nStart = nEnd + 1;
    }
    return true;
}

bool WriteLines(const std::string& AFileName, const std::vector<std::string>& ALines) {
    std::string sData;
    for (const std::string& line : ALines) {
        sData += line;
        sData += "\r\n";
    }
    return kitholm::WriteFileAtomic(AFileName, sData.data(), sData.size());
}

// Each field is escaped before it is joined, so an unescaped "--" in the result can come only from
// the separator. For example {"A-B", "x"} becomes "A\-B--x".
std::string JoinFields(std::initializer_list<std::string> AFields) {
    std::string s;
    // A flag rather than a test for an empty result: with an empty first field, {"", "a"} must
    // still give "--a", or the fields would shift by one when read.
    bool bFirst = true;
    for (const std::string& field : AFields) {
        if (!bFirst) s += "--";
        bFirst = false;
        s += TOffLineBrowser::EscapeField(field);
    }
    return s;
}

std::string SongFileOf(const std::string& AFolder, const std::string& AName) {
    return CombinePath(AFolder, AName + ".dat");
}

}  // namespace

// The manager is kept as a plain pointer and not deleted here, so it must outlive its use. It may
// be null for work on the cache files alone; copying into the global user tree needs it.
TOffLineBrowser::TOffLineBrowser(TBrowserManager* AManager, std::string AFolder)
    : FBrowserManager(AManager), FFolder(std::move(AFolder)) {}

TOffLineBrowser::~TOffLineBrowser() {
    FFolder.clear();
    Loaded = false;
}

// Works on bytes, not on GBK characters: a second byte equal to '\' is doubled like any other.
// SplitLine also goes byte by byte and halves it again, so the character survives the round trip;
// making just one of the two aware of GBK would break it.
std::string TOffLineBrowser::EscapeField(const std::string& AText) {
    std::string s;
    s.reserve(AText.size());
    for (char c : AText) {
        switch (c) {
            case '\\': s += "\\\\"; break;
            case '-': s += "\\-"; break;
            case '\r': s += "\\r"; break;
            case '\n': s += "\\n"; break;
            default: s += c;
        }
    }
    return s;
}

// Scans once from left to right, undoing escapes and splitting in the same pass, so an escaped '-'
// can't be taken for half of a separator. There is at least one field, even for an empty line.
// With AMaxFields 2, "a--b--c" gives "a" and "b--c"; "a---b" gives "a" and "-b", as the first two
// dashes are taken.
std::vector<std::string> TOffLineBrowser::SplitLine(const std::string& ALine, size_t AMaxFields) {
    std::vector<std::string> fields(1);
    const size_t n = ALine.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = ALine[i];
        // A '\' that ends the line has nothing to escape and falls through to the last branch,
        // where it is kept as it is.
        if (c == '\\' && i + 1 < n) {
            const char e = ALine[++i];
            switch (e) {
                case '\\': case '-': fields.back() += e; break;
                case 'r': fields.back() += '\r'; break;
                case 'n': fields.back() += '\n'; break;
                default:
                    fields.back() += c;
                    fields.back() += e;
            }
        } else if (c == '-' && i + 1 < n && ALine[i + 1] == '-' && fields.size() < AMaxFields) {
            // The second dash is skipped here as well, or it would begin the next field. Once
            // AMaxFields is reached this branch is closed and dashes are plain text.
            fields.emplace_back();
            ++i;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// Gives the same name for the same key each time. A key that needs no replacement and fits is
// returned unchanged; otherwise a digest tail is added even when the name is short: "Rock/Pop"
// becomes "Rock_Pop", then '_' and 16 digits.
std::string TOffLineBrowser::DataFileNameOf(const std::string& AKey) {
    std::string sName = AKey;
    bool bReplaced = false;
    // Steps over whole GBK characters, so a second byte that equals '\' or '|' is not replaced,
    // which would turn the character into another one. The step is measured after the replacement,
    // where '_' counts one byte.
    for (size_t i = 0; i < sName.size(); i += CharLength(sName, i)) {
        if (!IsForbiddenNameByte(static_cast<unsigned char>(sName[i])) || CharLength(sName, i) == 2)
            continue;
        sName[i] = '_';
        bReplaced = true;
    }
    // The length is measured in UTF-8, not in GBK bytes, because the same text can take more bytes
    // there; the 4 is for ".dat".
    if (!bReplaced && kitholm::GbkToUtf8(sName).size() + 4 <= kMaxDiskName) return sName;
    // Keys that differ only in a replaced byte, or beyond the cut, would share
    // one file and the last saved would take the other's songs: the key's own
    // digest keeps them apart.
    uint8_t digest[SHA1_HASH_SIZE];
    // Hashes AKey and not sName: after replacement "a/b" and "a:b" are both "a_b", and a digest of
    // that would be the same for both.
    SHA1Digest(AKey.data(), AKey.size(), digest);
    static const char kHex[] = "0123456789ABCDEF";
    std::string sTail = "_";
    // Eight digest bytes make 16 digits, high half first, so the tail with its '_' is 17 bytes
    // long.
    for (int i = 0; i < 8; ++i) {
        sTail += kHex[digest[i] >> 4];
        sTail += kHex[digest[i] & 15];
    }
    // Whole GBK characters only, while the UTF-8 name still fits.
    std::string sHead;
    // The head may take 200 - 17 - 4 = 179 UTF-8 bytes. The loop stops before the first character
    // that would pass this, so the name isn't cut inside a character.
    size_t nDisk = 0;
    for (size_t i = 0; i < sName.size();) {
        const size_t nChar = CharLength(sName, i);
        const size_t nUtf8 = kitholm::GbkToUtf8(sName.substr(i, nChar)).size();
        if (nDisk + nUtf8 + sTail.size() + 4 > kMaxDiskName) break;
        sHead.append(sName, i, nChar);
        nDisk += nUtf8;
        i += nChar;
    }
    return sHead + sTail;
}

// The name comes from the text of the main file, not straight from DataFileNameOf, so it is
// checked again before it becomes part of a path. A forbidden byte counts only as a character of
// its own; as the second byte of a GBK character it is accepted, in step with DataFileNameOf.
bool TOffLineBrowser::IsSafeDataFileName(const std::string& AName) {
    if (!kitholm::IsBareName(AName)) return false;
    for (size_t i = 0; i < AName.size(); i += CharLength(AName, i))
        if (CharLength(AName, i) == 1 && IsForbiddenNameByte(static_cast<unsigned char>(AName[i])))
            return false;
    return true;
}

void TOffLineBrowser::LoadGuideTreeFromFile(const std::string& AFileName) {
    // Kept even when the read fails. AddToOffLineData later reads and rewrites the file of this
    // name.
    FFileName = AFileName;
    std::vector<std::string> lines;
    if (!kitholm::FileExists(AFileName) || !ReadLines(AFileName, lines)) {
        WriteLogFmt(kDetail, "OffLineTreeFileName:%s is not exist!<TOffLineBrowser.LoadGuideTreeFromFile>",
                    AFileName.c_str());
        Loaded = false;
        return;
    }
    // The first line that is refused ends the load. Nodes from the lines before it stay in the
    // offline tree, but Loaded is false, which keeps AddToOffLineData from writing to the file. An
    // empty file has no line to refuse and counts as loaded. The line number in the log counts
    // from 0.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!ProcessTextLineToBuildTree(lines[i])) {
            WriteLogFmt(kError,
                        "Defence Code Check, Parse Text Line %s with LineNum: %d failed!"
                        "<TOffLineBrowser.LoadGuideTreeFromFile>",
                        lines[i].c_str(), static_cast<int>(i));
            Loaded = false;
            return;
        }
    }
    Loaded = true;
}

// Needs all five fields, none of them blank, which is why the writers put the word "NULL" where
// there is no parent or data file. The limit of 5 lets the last field take any surplus "--", which
// is then left to the node's constructor to judge.
bool TOffLineBrowser::ProcessTextLineToBuildTree(const std::string& ALine) {
    if (IsBlank(ALine)) return false;
    const std::vector<std::string> fields = SplitLine(ALine, 5);
    if (fields.size() != 5) return false;
    for (const std::string& field : fields)
        if (IsBlank(field)) return false;
    TNotifyTreeNode* parent = fields[1] == "NULL" ? nullptr : FOffLineTree.FindNode(fields[1]);
    // A cache written here never nests past its limit, nor repeats a key on
    // one path; a file that does was not, and following it could go on
    // without end.
    int32_t nDepth = 0;
    // Walks up from the parent, comparing keys and counting levels at once. At the end nDepth is
    // the new node's own depth: directly below the root it is 1, and depth 200 is still accepted
    // while 201 is refused. CreateOffLineGuideChild recurses over this tree and relies on the
    // limit.
    for (const TNotifyTreeNode* p = parent; p != nullptr; p = p->Parent()) {
        if (p->Key() == fields[0]) {
            WriteLogFmt(kError,
                        "Defence Code Check, Node:%s names itself as its own ancestor in line: %s!"
                        "<TOffLineBrowser.ProcessTextLineToBuildTree>",
                        fields[0].c_str(), ALine.c_str());
            return false;
        }
        if (++nDepth > kMaxDepth) {
            WriteLogFmt(kError,
                        "Defence Code Check, Node:%s lies deeper than %d levels!"
                        "<TOffLineBrowser.ProcessTextLineToBuildTree>",
                        fields[0].c_str(), static_cast<int>(kMaxDepth));
            return false;
        }
    }
    std::unique_ptr<TOffLineGuideNode> node;
    try {
        // The constructor reports values it can't accept by throwing; the exception is turned into
        // a refused line here, so that a damaged file doesn't escape as an exception from the
        // load.
        node = std::make_unique<TOffLineGuideNode>(fields[0], fields[2], fields[3], fields[4]);
    } catch (const std::invalid_argument&) {
        WriteLogFmt(kError,
                    "Defence Code Check, TOffLineGuideNode.Create failed when parse line: %s!"
                    "<TOffLineBrowser.ProcessTextLineToBuildTree>",
                    ALine.c_str());
        return false;
    }
    // The tree owns the node only after AddNode returns true, so the pointer is released after
    // that and not before; on a refusal the unique_ptr frees the node.
    if (!FOffLineTree.AddNode(parent, node.get())) return false;
    node.release();
    return true;
}

// AServerNode stands for the cached node of the same key, so that node itself isn't copied, just
// what lies below it. A cached node with children is a category of categories; one without is
// treated as a song category and its data file is read. The casts rely on the offline tree holding
// TOffLineGuideNode objects. On false, nodes already inserted stay in the global user tree.
bool TOffLineBrowser::CreateChildFromOffLineData(TGlobalGuideNode* AServerNode) {
    auto* offline = static_cast<TOffLineGuideNode*>(FOffLineTree.FindNode(AServerNode->Key()));
    if (offline == nullptr) {
        WriteLogFmt(kInfo, "(Node:%s) can not found in OffLineTree!<TOffLineBrowser.CreateChildFromOffLineData>",
                    AServerNode->Key().c_str());
        return false;
    }
    if (offline->ChildCount() > 0) {
        for (int32_t i = 0; i < offline->ChildCount(); ++i)
            if (!CreateOffLineGuideChild(offline->Child(i), AServerNode)) {
                WriteLogFmt(kError,
                            "(Node:%s) can not add offline child node into tree!"
                            "<TOffLineBrowser.CreateChildFromOffLineData>",
                            AServerNode->Key().c_str());
                return false;
            }
    } else if (!CreateOffLineMetaInfoChild(offline, AServerNode)) {
        WriteLogFmt(kError,
                    "(Node:%s) can not add offline metainfo node into tree!<TOffLineBrowser.CreateChildFromOffLineData>",
                    AServerNode->Key().c_str());
        return false;
    }
    return true;
}

// Makes a new guide node from the cached key and caption and then fills it, calling itself for
// child categories or CreateOffLineMetaInfoChild for songs. The offline node is only read and
// stays in its own tree. A failure below is passed up through each level, so the remaining
// siblings are not inserted.
bool TOffLineBrowser::CreateOffLineGuideChild(TNotifyTreeNode* AOffLineNode, TGlobalGuideNode* AParent) {
    auto* offline = static_cast<TOffLineGuideNode*>(AOffLineNode);
    if (offline == nullptr) {
        WriteLog(kError, "Defence Code Check, AOffLineNode is nil in <TOffLineBrowser.CreateOffLineGuideChild>");
        return false;
    }
    auto* node = new TGlobalGuideNode(offline->Key(), TGlobalGuideNodeInfo::kKestrum, offline->Caption());
    // Has to come before AddNode, which calls the node's OnNodeCreate: by then the node should
    // know its browser and the kind of children it has.
    node->SetOffLineBrowserFromParent(this, AParent,
                                      offline->ChildCount() == 0 ? TGlobalGuideNode::kChildSongs
                                                                 : TGlobalGuideNode::kChildCategories);
    if (!FBrowserManager->GlobalUserTree().AddNode(AParent, node)) {
        delete node;
        return false;
    }
    // Registered after the tree accepted the node, so the map isn't given a pointer that the
    // branch above deletes. The map key joins the parent's ReferSite and the caption: "site" and
    // "Jazz" give "site$$Jazz".
    FBrowserManager->ParserToGuideMap().Add(AParent->Info()->ReferSite + "$$" + node->Caption(), node);
    if (TBrowserManagerContext* context = FBrowserManager->Context()) context->OnNodeCreate(AParent, node);
    WriteLogFmt(kDetail,
                "Insert a new Node:%s into GlobalUserTree Success(Parent:%s)!<TOffLineBrowser.CreateOffLineGuideChild>",
                node->Key().c_str(), AParent->Key().c_str());
    if (offline->ChildCount() == 0) {
        if (!CreateOffLineMetaInfoChild(offline, node)) {
            WriteLogFmt(kError,
                        "(Node:%s) can not add offline metainfo node into tree!"
                        "<TOffLineBrowser.CreateChildFromOffLineData>",
                        node->Key().c_str());
            return false;
        }
        return true;
    }
    // Runs after the node itself is in the global user tree, so children are always added to a
    // parent that already has a view.
    for (int32_t i = 0; i < offline->ChildCount(); ++i)
        if (!CreateOffLineGuideChild(offline->Child(i), node)) {
            WriteLogFmt(kError,
                        "(Node:%s) can not add offline child node into tree!<TOffLineBrowser.CreateOffLineGuideChild>",
                        node->Key().c_str());
            return false;
        }
    return true;
}

// Reads a category's song file and adds one music node per usable line. A category without a data
// file is no failure: it stays empty and the result is true. An unreadable file or a song the tree
// refuses gives false, and songs added before that remain.
bool TOffLineBrowser::CreateOffLineMetaInfoChild(TOffLineGuideNode* AOffLineNode, TGlobalGuideNode* AGuideNode) {
    static const char* const kTag = "<TOffLineBrowser.CreateOffLineMetaInfoChild>";
    const std::string& sName = AOffLineNode->DataFileName();
    if (sName.empty() || sName == "NULL") {
        WriteLogFmt(kInfo, "(Node:%s) can not find related file!%s", AOffLineNode->Key().c_str(), kTag);
        return true;
    }
    const std::string sFile = SongFileOf(FFolder, sName);
    std::vector<std::string> lines;
    // A name that could reach outside the folder is not opened.
    if (!IsSafeDataFileName(sName) || !ReadLines(sFile, lines)) {
        WriteLogFmt(kError, "(Node:%s)vStrList.LoadFromFile:%s failed in %s", AOffLineNode->Key().c_str(),
                    (sName + ".dat").c_str(), kTag);
        return false;
    }
    const std::string& sGuideKey = AGuideNode->Key();
    // Unlike the main file, a blank or incomplete line here is logged and skipped, since no other
    // line depends on it.
    for (const std::string& line : lines) {
        if (IsBlank(line)) {
            WriteLogFmt(kError, "(Node:%s) vMetaInfoLine is null!%s", sGuideKey.c_str(), kTag);
            continue;
        }
        std::vector<std::string> fields = SplitLine(line, 4);
        // A short line is padded with empty fields, so the blank test below also catches missing
        // ones: "Song--Singer" stops at nBlank 2 and is logged as vMetaInfoKey.
        fields.resize(4);
        static const char* const kMissing[] = {"vSongName", "vSingerName", "vMetaInfoKey", "vIdentity"};
        size_t nBlank = 0;
        while (nBlank < 4 && !IsBlank(fields[nBlank])) ++nBlank;
        if (nBlank < 4) {
            WriteLogFmt(kError, "(Node:%s) %s is null!%s", sGuideKey.c_str(), kMissing[nBlank], kTag);
            continue;
        }
        TMusicAllInfoData data;
        data.SongName = fields[0];
        data.SingerName = fields[1];
        data.MIKeyStr = fields[2];
        data.NodeIdentity = fields[3];
        TMIKey key{};
        HexStrToMIKey(fields[2], key);
        // Name and singer make the key within the category: guide "K", song "A" and singer "B"
        // give "K%%A%%B". A second line with the same pair yields the same key, which AddNode
        // refuses among siblings, even if its MIKey differs.
        const std::string sKey = sGuideKey + "%%" + data.SongName + "%%" + data.SingerName;
        auto* song = new TMusicMetaInfoNode(sKey, data.SongName);
        song->SetToOffLineNode(this, data, key);
        if (!FBrowserManager->GlobalUserTree().AddNode(AGuideNode, song)) {
            delete song;
            return false;
        }
        if (TBrowserManagerContext* context = FBrowserManager->Context()) context->OnNodeCreate(AGuideNode, song);
        WriteLogFmt(kDetail, "Insert a new Node:%s into GlobalUserTree Success(Parent:%s)!%s", sKey.c_str(),
                    sGuideKey.c_str(), kTag);
    }
    return true;
}

// A result of 0 means a null node, a category that isn't cached, or a cached node whose time is
// itself 0; the caller can't tell these apart by the value.
TDateTime TOffLineBrowser::GetReferOffLineNodeLastUpdateTime(TGlobalGuideNode* ANode) {
    if (ANode == nullptr) return 0;
    TNotifyTreeNode* node = FOffLineTree.FindNode(ANode->Key());
    if (node == nullptr) {
        WriteLogFmt(kInfo, "(Node:%s) can not found in OffLineTree!<TOffLineBrowser.GetReferOffLineNodeLastUpdateTime>",
                    ANode->Key().c_str());
        return 0;
    }
    return node->LastUpdateTime;
}

// Asks the offline tree in memory and not the files, which is why AddToOffLineData also has to add
// its new nodes there.
bool TOffLineBrowser::IsCached(const std::string& AKey) const {
    return FOffLineTree.FindNode(AKey) != nullptr;
}

// Works in an order that leaves the old main file valid if a step fails: read the main file, write
// the song file, rewrite the main file with the new lines at its end, and change the offline tree
// last. A category that is already cached is left alone; UpdateOffLineData is the way to refresh
// one.
void TOffLineBrowser::AddToOffLineData(TGlobalGuideNode* ANode) {
    static const char* const kTag = "<TOffLineBrowser.AddToOffLineData>";
    if (!Loaded || ANode == nullptr || ANode->ChildType != TGlobalGuideNode::kChildSongs ||
        IsCached(ANode->Key()))
        return;
    if (FBrowserManager != nullptr && FBrowserManager->Env().BackupOfflineData) return;
    std::vector<std::string> lines;
    if (!ReadLines(FFileName, lines)) {
        WriteLogFmt(kError, "(Node:%s) the offline main file %s cannot be read!%s",
                    ANode->Key().c_str(), FFileName.c_str(), kTag);
        return;
    }
    // The server categories above it that the cache lacks, nearest first.
    std::vector<TGlobalGuideNode*> chain{ANode};
    // Stops at the first ancestor already cached, since its line is in the main file and new lines
    // can refer to it. It also stops at a node that is not a guide node of kind kKestrum, which
    // gets no line.
    for (TNotifyTreeNode* p = ANode->Parent(); p != nullptr && !IsCached(p->Key());
         p = p->Parent()) {
        auto* guide = dynamic_cast<TGlobalGuideNode*>(p);
        if (guide == nullptr || guide->Info()->CategoryKind != TGlobalGuideNodeInfo::kKestrum)
            break;
        chain.push_back(guide);
    }
    const std::string sName = DataFileNameOf(ANode->Key());
    std::vector<std::string> songs;
    for (int32_t i = 0; i < ANode->ChildCount(); ++i) {
        auto* song = dynamic_cast<TMusicMetaInfoNode*>(ANode->Child(i));
        if (song == nullptr) continue;
        const TMusicNodeInfo* m = song->MusicInfo();
        songs.push_back(
            JoinFields({m->SongName, m->SingerName, MIKeyToHexStr(m->MIKey), m->NodeIdentity}));
    }
    // The song file first: a line naming a file that is not there fails the next start.
    MakeDirectoryPath(FFolder);
    // On failure the main file hasn't been touched, so no line can name the missing song file.
    if (!WriteLines(SongFileOf(FFolder, sName), songs)) {
        WriteLogFmt(kError, "(Node:%s) the song file %s cannot be written!%s", ANode->Key().c_str(),
                    (sName + ".dat").c_str(), kTag);
        return;
    }
    // Parents before children, as the main file is read.
    std::reverse(chain.begin(), chain.end());
    std::vector<std::unique_ptr<TOffLineGuideNode>> added;
    for (TGlobalGuideNode* guide : chain) {
        const std::string sParent = guide->Parent() ? guide->Parent()->Key() : std::string("NULL");
        // Just the song category names a data file. The ancestors get "NULL" and read back with
        // the next line's category as their child.
        const std::string sData = guide == ANode ? sName : std::string("NULL");
        const std::string sTime = OffLineTimeText(guide->LastUpdateTime);
        lines.push_back(JoinFields({guide->Key(), sParent, guide->Caption(), sData, sTime}));
        // The nodes are built now but held outside the tree until the main file is written, so a
        // failed write leaves the tree as it was and frees them.
        added.push_back(
            std::make_unique<TOffLineGuideNode>(guide->Key(), guide->Caption(), sData, sTime));
    }
    if (!WriteLines(FFileName, lines)) {
        WriteLogFmt(kError, "(Node:%s) the offline main file %s cannot be written!%s",
                    ANode->Key().c_str(), FFileName.c_str(), kTag);
        return;
    }
    // The run's own look-ups find them too.
    for (size_t i = 0; i < added.size(); ++i) {
        // Looked up inside the loop because the parent may be the node added in the previous
        // round. A node the tree refuses stays in its unique_ptr and is freed with the list.
        TNotifyTreeNode* parent =
            chain[i]->Parent() ? FOffLineTree.FindNode(chain[i]->Parent()->Key()) : nullptr;
        if (FOffLineTree.AddNode(parent, added[i].get())) added[i].release();
    }
    WriteLogFmt(kInfo, "(Node:%s) written into the offline cache with %d songs!%s",
                ANode->Key().c_str(), static_cast<int>(songs.size()), kTag);
}

// Refreshes the songs of a category that is already cached, under the data-file name recorded for
// it. The main file isn't written here, so the new time is set on the offline node in memory.
void TOffLineBrowser::UpdateOffLineData(const std::string& AKey, const std::vector<std::string>& ASongs,
                                        int32_t AChildType, TDateTime AUpdateTime) {
    auto* offline = static_cast<TOffLineGuideNode*>(FOffLineTree.FindNode(AKey));
    if (offline == nullptr) {
        WriteLogFmt(kError, "(Node:%s) can not found in OffLineTree!<TOffLineBrowser.UpdateOffLineData>", AKey.c_str());
        return;
    }
    if (AChildType == TGlobalGuideNode::kChildCategories) return;
    if (AChildType != TGlobalGuideNode::kChildSongs) {
        WriteLogFmt(kError, "(Node:%s) AChildType is unknown!<TOffLineBrowser.UpdateOffLineData>", AKey.c_str());
        return;
    }
    const std::string& sName = offline->DataFileName();
    // A category recorded without a data file has nowhere to keep songs, and a name the reader
    // would refuse to open isn't written either.
    if (sName.empty() || sName == "NULL" || !IsSafeDataFileName(sName)) return;
    std::vector<std::string> lines;
    lines.reserve(ASongs.size());
    for (const std::string& entry : ASongs) {
        TMusicAllInfoData data;
        TMusicMetaInfoNode::ParseStrToMusicInfo(entry, data);
        lines.push_back(JoinFields({data.SongName, data.SingerName, data.MIKeyStr, data.NodeIdentity}));
    }
    MakeDirectoryPath(FFolder);
    // Replaced whole: a crash leaves the old list or the new one.
    WriteLines(SongFileOf(FFolder, sName), lines);
    offline->LastUpdateTime = AUpdateTime;
}

void TOffLineBrowser::SaveGlobalTreeToFile(const std::string& AFileName, const std::string& AFolder) {
    TNotifyTreeNode* root = FBrowserManager ? FBrowserManager->GlobalUserTree().Root() : nullptr;
    if (root == nullptr) {
        WriteLog(kError, "Defence Code Check, FGlobalUserTree is nil!<TOffLineBrowser.SaveGlobalTreeToFile>");
        return;
    }
    std::vector<std::string> lines;
    // Song files are written during this walk, while the lines for the main file are only
    // collected; the main file follows once the walk is over.
    DumpNodeInfoToFile(root, lines, AFolder);
    WriteLines(AFileName, lines);
}

bool TOffLineBrowser::DumpNodeInfoToFile(TNotifyTreeNode* ANode, std::vector<std::string>& ALines,
                                         const std::string& AFolder) {
    // Depth first, children in order, each with its depth below ANode.
    std::vector<std::pair<TNotifyTreeNode*, int32_t>> pending{{ANode, 0}};
    bool bCut = false;
    while (!pending.empty()) {
        // Copied, not bound by reference: pop_back destroys the entry, and the pushes below may
        // move the rest.
        const auto [node, nDepth] = pending.back();
        pending.pop_back();
        // The same limit as in ProcessTextLineToBuildTree, so a saved category isn't refused for
        // its depth when read back. A branch that is too deep is skipped without ending the walk.
        if (nDepth > kMaxDepth) {
            // Logged once a save: a deep tree cuts many branches.
            if (!bCut)
                WriteLogFmt(kInfo,
                            "(Node: %s) lies deeper than %d levels and is not cached!"
                            "<TOffLineBrowser.DumpNodeInfoToFile>",
                            node->Key().c_str(), static_cast<int>(kMaxDepth));
            bCut = true;
            continue;
        }
        bool bDescend = false;
        if (!DumpOneNode(node, ALines, AFolder, bDescend)) return false;
        if (!bDescend) continue;
        // Pushed last to first, because the stack hands back the newest entry first: children 0,
        // 1, 2 go in as 2, 1, 0 and come out in order. A node's line is already in ALines by then,
        // so parents precede children.
        for (int32_t i = node->ChildCount(); i-- > 0;)
            pending.emplace_back(node->Child(i), nDepth + 1);
    }
    return true;
}

// The result tells whether the walk may go on, ADescend whether to visit the children. A childless
// category gets no line but doesn't stop the walk; a node that isn't a guide node does.
bool TOffLineBrowser::DumpOneNode(TNotifyTreeNode* ANode, std::vector<std::string>& ALines,
                                  const std::string& AFolder, bool& ADescend) {
    ADescend = false;
    TNodeInfo* info = ANode->GetNodeInfo();
    if (info == nullptr || info->NodeHandleType != TNodeInfo::nht_Guide) {
        WriteLogFmt(kError,
                    "(Node: %s)Defence Code Check, vNodeInfo.NodeHandleType <> nht_Guide!"
                    "<TOffLineBrowser.DumpNodeInfoToFile>",
                    ANode->Key().c_str());
        return false;
    }
    if (ANode->ChildCount() == 0) {
        WriteLogFmt(kInfo,
                    "(Node: %s)ANode.ChildCount(%d) = 0, Maybe Node has no offline child node!"
                    "<TOffLineBrowser.DumpNodeInfoToFile>",
                    ANode->Key().c_str(), ANode->ChildCount());
        return true;
    }
    const std::string sParent = ANode->Parent() ? ANode->Parent()->Key() : std::string("NULL");
    const std::string sTime = OffLineTimeText(ANode->LastUpdateTime);
    // The first child alone decides how the node is written: as a category of categories or as a
    // song category with its own file.
    TNotifyTreeNode* first = ANode->Child(0);
    TNodeInfo* firstInfo = first->GetNodeInfo();
    if (firstInfo != nullptr && firstInfo->NodeHandleType == TNodeInfo::nht_Guide) {
        ALines.push_back(JoinFields({ANode->Key(), sParent, ANode->Caption(), "NULL", sTime}));
        ADescend = true;
        return true;
    }
    if (firstInfo != nullptr && firstInfo->NodeHandleType == TNodeInfo::nht_Music) {
        // This name goes both into the line and into the path of the song file. The reader takes
        // it from the line and doesn't derive it from the key again, so the two uses must agree.
        const std::string sName = DataFileNameOf(ANode->Key());
        ALines.push_back(JoinFields({ANode->Key(), sParent, ANode->Caption(), sName, sTime}));
        std::vector<std::string> songs;
        for (int32_t i = 0; i < ANode->ChildCount(); ++i) {
            auto* song = dynamic_cast<TMusicMetaInfoNode*>(ANode->Child(i));
            if (song == nullptr) continue;
            const TMusicNodeInfo* m = song->MusicInfo();
            songs.push_back(JoinFields({m->SongName, m->SingerName, MIKeyToHexStr(m->MIKey), m->NodeIdentity}));
        }
        MakeDirectoryPath(AFolder);
        WriteLines(SongFileOf(AFolder, sName), songs);
        return true;
    }
    return false;
}
