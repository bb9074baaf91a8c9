#pragma once
// Reads "ad.xml": the elements "ad" under the document's root (whose name is
// not checked), each with its "item" elements, in file order. Names match
// with case; other elements are ignored. Outside input: any byte string is
// either read whole or refused with a reason, in time linear in its size.
// Thread-safe (no shared state).

#include <cstdint>
#include <vector>

#include <QByteArray>
#include <QString>

enum : uint8_t { kAdText = 100, kAdPicture = 101, kAdFlash = 102 };

// A real ad file holds a few ads in a few hundred bytes.
constexpr int64_t kMaxAdFileBytes = 1 << 20;

// One item: what it shows (a text, or a picture file's path), its link, and
// its own display time in minutes (-1: the ad's).
struct TAdItem {
    QString Display;
    QString Link;
    int32_t Interval = -1;
};

// One ad as the file describes it.
struct TAdEntry {
    uint8_t Type = kAdText;
    bool IsGroup = false;
    int32_t Region = 0;  // the region, or the group number of a group ad
    int32_t Interval = -1;
    std::vector<TAdItem> Items;
};

// False, with the reason in AError ("line:column: text"), for a document
// that is not well formed, a required attribute that is missing or a number
// that is not a 32-bit decimal integer. Refused before the XML reader sees
// it: a file whose text cannot be checked (an XML declaration of more than
// 1,024 characters, an encoding not known, bytes that are not of the
// encoding), and one the reader would take more than linear time over: over
// kMaxAdFileBytes, an element of more than 64 attributes, more than 64
// namespace declarations, entity or attribute-list declarations, elements
// nested more than 256 deep. Only markup counts, not comments, CDATA,
// processing instructions or attribute values.
bool ReadAdXml(const QByteArray& AData, std::vector<TAdEntry>& AAds, QString& AError);
