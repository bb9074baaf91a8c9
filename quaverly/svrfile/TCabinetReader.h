#pragma once
// Reads cabinet files (the Microsoft cabinet format) with libmspack and
// extracts every member into a folder. Member names come from the download
// host: each must stay inside the folder it is extracted into (resolved as
// in SvrFilePaths.h) and must not name program code, and the whole cabinet is refused before
// anything is written when one is not. Each member goes to a temporary file beside its target and
// is renamed into place only once every member has been extracted and its data is on the disk, so
// a failure leaves the target folder as it was. One reader per thread.

#include <string>

struct mscab_decompressor;

class TCabinetReader {
public:
    TCabinetReader();
    ~TCabinetReader();
    TCabinetReader(const TCabinetReader&) = delete;
    TCabinetReader& operator=(const TCabinetReader&) = delete;

    // Whether the file starts like a cabinet (GBK path).
    static bool IsCabinetFile(const std::string& AFileName);

    // Extracts every member of ACabFile into the folder ATargetRel, relative
    // to AProgramFolder (which ends in '/'); members with folders of their
    // own go into those folders. AExecutableName: see IsProgramCodePath.
    // False, with the reason in AError and nothing written, when the cabinet
    // cannot be read, holds a refused name or a member cannot be written.
    bool ExtractAll(const std::string& ACabFile, const std::string& AProgramFolder,
                    const std::string& ATargetRel, const std::string& AExecutableName,
                    std::string& AError);

private:
    mscab_decompressor* m_pDecompressor;
};
