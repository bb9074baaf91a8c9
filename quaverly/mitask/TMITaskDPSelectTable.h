#pragma once
// The candidate table of one download point: every URL the site-grabbing
// library or the metadata server offered for one attached file, ordered by
// rule priority and a random seed, with the state of its health check.
// Candidates not (yet) known healthy sit in Records; healthy ones move to
// HealthOkRecords, best first. A record is in exactly one list; removing it
// from Records without moving it frees it. User-interface thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/metadata/MetaInfo.h"

class TMITaskDownloadPoint;
class TMITaskDPSelectTable;

class TMIDPSelectRecord {
public:
    TMIDPSelectRecord(TMITaskDPSelectTable* ATable, const TMIKey& ADPAccessCode, int32_t APriority);

    TMITaskDPSelectTable* Table;
    // 0 best, larger worse; -1 (no rule matched, or degraded) after every other.
    int32_t Priority;
    int32_t RandomSeed;  // 0..1023
    TMIKey DPAccessCode;
    bool Checking = false;
    // Made from a candidate; false for a record duplicated for a further
    // download URL of the same candidate.
    bool Primary = true;
    bool HasDLAccessCode = false;
    bool FromServer = false;
    TMIKey DPDLAccessCode{};
    TMIAttachFileDPInfo DPInfo;
    // 1.. the record's place after the table's sort (its seed is 0 from
    // then on); 0 for a record made afterwards.
    int32_t SortRank = 0;
};

// Negative when A comes first: rising non-negative priorities, then -1;
// equal priorities by seed.
int32_t CompareRecords(const TMIDPSelectRecord& A, const TMIDPSelectRecord& B);
// Whether A is a better candidate than B: it compares first, or it compares
// equal and the sort put it before B (the sort's seeds are gone by then).
bool IsBetterRecord(const TMIDPSelectRecord& A, const TMIDPSelectRecord& B);

class TMITaskDPSelectTable {
public:
    // The download point names the table in log lines; it may be null.
    explicit TMITaskDPSelectTable(TMITaskDownloadPoint* ADownloadPoint)
        : DownloadPoint(ADownloadPoint) {}

    void Clear();
    // A primary candidate, appended to Records with a fresh seed.
    TMIDPSelectRecord* AddDPSelectRecord(const TMIKey& ADPAccessCode, int32_t APriority,
                                         const std::string& AFormat, uint32_t ASizeKB);
    // Attaches a download URL to a candidate: the primary record takes the
    // first one; each further one becomes a duplicate, in check, right after
    // the candidate's primary record.
    void AddDPSelectRecord(const TMIKey& ADPAccessCode, const TMIKey& ADPDLAccessCode);
    // Orders Records and sets every seed there to 0, so that records coming
    // later sort behind them within their priority.
    void Sort();
    void MoveToHealthOkRecords(const TMIKey& ADPAccessCode, const TMIKey& ADPDLAccessCode,
                               const std::string& AURL, bool ADegrade);
    // Drops a failed candidate: the record with both codes, else every record
    // of the candidate that has no download access code yet.
    void RemoveDPSelectRecord(const TMIKey& ADPAccessCode, const TMIKey& ADPDLAccessCode);
    // The first record not in check, now in check; null when every record is.
    TMIDPSelectRecord* GetNextUncheckedRecord();

    int32_t GetRecordCount() const { return static_cast<int32_t>(Records.size()); }
    int32_t GetHealthOkCount() const { return static_cast<int32_t>(HealthOkRecords.size()); }
    TMIDPSelectRecord* GetRecord(int32_t AIndex) const;
    TMIDPSelectRecord* GetHealthOkRecord(int32_t AIndex) const;
    // "healthy/total", for the views.
    std::string GetProgressText() const;

    TMITaskDownloadPoint* DownloadPoint;
    int32_t WorkingDPCount = 0;
    std::vector<std::unique_ptr<TMIDPSelectRecord>> Records;
    std::vector<std::unique_ptr<TMIDPSelectRecord>> HealthOkRecords;
    int32_t TotalCount = 0;

private:
    std::string LogTag() const;
};

// A seed 0..1023 from the process's generator, seeded once from the clock.
int32_t NewRandomSeed();
