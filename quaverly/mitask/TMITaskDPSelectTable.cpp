/*
 * Carries the candidates of one download point from arrival to verdict. They are appended to
 * Records with a random seed, ordered by Sort and handed out one at a time for checking, then
 * either moved to HealthOkRecords or erased. WorkingDPCount follows the Checking flags in Records:
 * it rises when a record goes into check and falls when such a record leaves the list. The
 * download point reads it to tell whether selection is still going on.
 */
#include "quaverly/mitask/TMITaskDPSelectTable.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/mitask/TMITaskDownloadPoint.h"

int32_t NewRandomSeed() {
    // One generator seeded once: reseeding from the clock before every draw
    // would give every candidate of one answer the same seed.
    static std::minstd_rand generator(
        static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // At most 1023, so the difference of two seeds in CompareRecords stays within -1023..1023 and
    // cannot overflow.
    return static_cast<int32_t>(generator() % 1024u);
}

TMIDPSelectRecord::TMIDPSelectRecord(TMITaskDPSelectTable* ATable, const TMIKey& ADPAccessCode,
                                     int32_t APriority)
    : Table(ATable),
      Priority(APriority),
      RandomSeed(NewRandomSeed()),
      DPAccessCode(ADPAccessCode) {}

int32_t CompareRecords(const TMIDPSelectRecord& A, const TMIDPSelectRecord& B) {
    if (A.Priority == B.Priority) return A.RandomSeed - B.RandomSeed;
    // The tests for a negative priority must come before the subtraction, which would put -1 ahead
    // of 0. Priorities 2, -1 and 0 come out as 0, 2, -1.
    if (B.Priority < 0) return -1;
    if (A.Priority < 0) return 1;
    return A.Priority - B.Priority;
}

bool IsBetterRecord(const TMIDPSelectRecord& A, const TMIDPSelectRecord& B) {
    const int32_t n = CompareRecords(A, B);
    // A rank of 0 has no place to compare, so if either record came after the sort, a tie makes
    // neither one better.
    return n < 0 || (n == 0 && A.SortRank > 0 && B.SortRank > 0 && A.SortRank < B.SortRank);
}

std::string TMITaskDPSelectTable::LogTag() const {
    return DownloadPoint != nullptr ? DownloadPoint->LogName() : std::string("MITaskDP(-1,-1,)");
}

void TMITaskDPSelectTable::Clear() {
    Records.clear();
    HealthOkRecords.clear();
    WorkingDPCount = 0;
    TotalCount = 0;
}

TMIDPSelectRecord* TMITaskDPSelectTable::AddDPSelectRecord(const TMIKey& ADPAccessCode,
                                                           int32_t APriority,
                                                           const std::string& AFormat,
                                                           uint32_t ASizeKB) {
    auto pRecord = std::make_unique<TMIDPSelectRecord>(this, ADPAccessCode, APriority);
    pRecord->DPInfo.Extension = AFormat;
    pRecord->DPInfo.SizeKB = ASizeKB;
    TMIDPSelectRecord* p = pRecord.get();
    Records.push_back(std::move(pRecord));
    TotalCount = GetRecordCount();
    WriteLogFmt(4,
                "%s Add one DP select record DPAccessCode=%s, Proirity=%d, RandomSeed=%d "
                "<TMITaskDPSelectTable.AddDPSelectRecord>",
                LogTag().c_str(), MIKeyToHexStr(ADPAccessCode).c_str(), APriority, p->RandomSeed);
    return p;
}

void TMITaskDPSelectTable::AddDPSelectRecord(const TMIKey& ADPAccessCode,
                                             const TMIKey& ADPDLAccessCode) {
    auto it = std::find_if(Records.begin(), Records.end(),
                           [&](const auto& r) { return r->DPAccessCode == ADPAccessCode; });
    // A URL for a candidate the table does not hold is dropped, so the candidate has to be added
    // first.
    if (it == Records.end()) return;
    TMIDPSelectRecord& primary = **it;
    if (primary.Primary && !primary.HasDLAccessCode) {
        primary.DPDLAccessCode = ADPDLAccessCode;
        primary.HasDLAccessCode = true;
        return;
    }
    WriteLogFmt(4,
                "%s Duplicate one new DP select record for DPAccessCode=%s, DPDLAccessCode=%s "
                "<TMITaskDPSelectTable.AddDPSelectRecord>",
                LogTag().c_str(), MIKeyToHexStr(ADPAccessCode).c_str(),
                MIKeyToHexStr(ADPDLAccessCode).c_str());
    auto pCopy = std::make_unique<TMIDPSelectRecord>(this, primary.DPAccessCode, primary.Priority);
    pCopy->DPInfo.Extension = primary.DPInfo.Extension;
    pCopy->DPInfo.SizeKB = primary.DPInfo.SizeKB;
    pCopy->Primary = false;
    pCopy->DPDLAccessCode = ADPDLAccessCode;
    pCopy->HasDLAccessCode = true;
    // A duplicate starts in check and is counted below, so GetNextUncheckedRecord does not hand it
    // out again.
    pCopy->Checking = true;
    // Goes right behind the first match, so later URLs land before earlier duplicates: P, then P
    // d2, then P d3 d2. The iterator is invalid after this.
    Records.insert(it + 1, std::move(pCopy));
    ++TotalCount;
    ++WorkingDPCount;
}

void TMITaskDPSelectTable::Sort() {
    std::sort(Records.begin(), Records.end(),
              [](const auto& a, const auto& b) { return CompareRecords(*a, *b) < 0; });
    TotalCount = GetRecordCount();
    int32_t nRank = 0;
    for (auto& r : Records) {
        r->RandomSeed = 0;
        // The rank keeps the order that the cleared seed no longer shows; IsBetterRecord falls
        // back on it.
        r->SortRank = ++nRank;
    }
}

void TMITaskDPSelectTable::MoveToHealthOkRecords(const TMIKey& ADPAccessCode,
                                                 const TMIKey& ADPDLAccessCode,
                                                 const std::string& AURL, bool ADegrade) {
    auto it = std::find_if(Records.begin(), Records.end(), [&](const auto& r) {
        return r->DPAccessCode == ADPAccessCode && r->DPDLAccessCode == ADPDLAccessCode;
    });
    if (it == Records.end()) return;
    // Ownership is taken out before the erase, which would otherwise free the record.
    std::unique_ptr<TMIDPSelectRecord> pRecord = std::move(*it);
    Records.erase(it);
    if (pRecord->Checking) --WorkingDPCount;
    pRecord->DPInfo.URL = AURL;
    pRecord->DPDLAccessCode = ADPDLAccessCode;
    // Has to happen before the search below, because the priority decides the place in the healthy
    // list.
    if (ADegrade) pRecord->Priority = -1;
    // Stops at the first record that is strictly worse, so equal ones keep their order of arrival.
    // With healthy priorities 0, 2, -1, a new 1 goes in before the 2.
    auto at = std::find_if(HealthOkRecords.begin(), HealthOkRecords.end(),
                           [&](const auto& h) { return CompareRecords(*h, *pRecord) > 0; });
    HealthOkRecords.insert(at, std::move(pRecord));
}

void TMITaskDPSelectTable::RemoveDPSelectRecord(const TMIKey& ADPAccessCode,
                                                const TMIKey& ADPDLAccessCode) {
    auto exact = std::find_if(Records.begin(), Records.end(), [&](const auto& r) {
        return r->DPAccessCode == ADPAccessCode && r->DPDLAccessCode == ADPDLAccessCode;
    });
    if (exact != Records.end()) {
        if ((*exact)->Checking) --WorkingDPCount;
        Records.erase(exact);
        return;
    }
    auto it = std::find_if(Records.begin(), Records.end(),
                           [&](const auto& r) { return r->DPAccessCode == ADPAccessCode; });
    // Walks the run of neighbours that share the candidate's code. Records that already have a
    // download URL are stepped over, since each of those is judged by its own pair of codes.
    while (it != Records.end() && (*it)->DPAccessCode == ADPAccessCode) {
        if ((*it)->HasDLAccessCode) {
            ++it;
            continue;
        }
        if ((*it)->Checking) --WorkingDPCount;
        it = Records.erase(it);
    }
}

TMIDPSelectRecord* TMITaskDPSelectTable::GetNextUncheckedRecord() {
    for (auto& r : Records) {
        if (r->Checking) continue;
        // Flag and counter change together; the counter is lowered again when the record is moved
        // or removed.
        r->Checking = true;
        ++WorkingDPCount;
        return r.get();
    }
    return nullptr;
}

TMIDPSelectRecord* TMITaskDPSelectTable::GetRecord(int32_t AIndex) const {
    return AIndex >= 0 && AIndex < GetRecordCount() ? Records[AIndex].get() : nullptr;
}

TMIDPSelectRecord* TMITaskDPSelectTable::GetHealthOkRecord(int32_t AIndex) const {
    return AIndex >= 0 && AIndex < GetHealthOkCount() ? HealthOkRecords[AIndex].get() : nullptr;
}

std::string TMITaskDPSelectTable::GetProgressText() const {
    // Neither moving nor removing a record lowers TotalCount, so five candidates with two healthy
    // and one failed still read 2/5.
    return std::to_string(GetHealthOkCount()) + "/" + std::to_string(TotalCount);
}
