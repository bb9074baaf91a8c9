#pragma once
// Small routines the program's modules share. Texts and paths are GBK; paths
// take '/' or '\' as separators and are converted only where they reach the
// operating system. Date-times are day counts since 1899-12-30 with the time
// of day as the fraction, as the program's stored files keep them. All
// routines are thread-safe.

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

using TDateTime = double;
// A song's metadata key: the SHA-1 of its key properties.
using TMIKey = std::array<uint8_t, 20>;

// Deletes every file (not the folders) directly in the folder; false at the
// first file that cannot be deleted, or when the folder does not exist.
bool ClearDirectory(const std::string& AFolder);
// Deletes every entry of the folder that is not a folder, after making it
// writable; failures are ignored.
void ForceClearDirectory(const std::string& AFolder);
// Creates the folder and every missing parent; failures are ignored.
void MakeDirectoryPath(const std::string& APath);
// AFolder + '/' + AName; no separator added after a trailing '/' or '\'
// (not the second byte of a character); AName alone for an empty folder.
std::string CombinePath(const std::string& AFolder, const std::string& AName);
// The text before the extension's dot; empty when the last path part has no dot.
std::string StripFileExt(const std::string& AFileName);
// Names alike but for the case of ASCII letters that start a character; a
// double-byte character compares exactly, its second byte included.
bool SameTextNoCase(const std::string& A, const std::string& B);
// Moves the file, replacing the destination; true on success.
bool ReplaceFile(const std::string& ASource, const std::string& ADestination);
// The size of the file, or -1 when it cannot be found. 64 bits: songs and
// videos can pass 2 GiB.
int64_t GetFileSizeByName(const std::string& AFileName);

// A file time (seconds and nanoseconds since 1970, UTC) as a local date-time.
TDateTime FileTimeToLocalDateTime(const struct timespec& AFileTime);
// The local creation time of the file or folder (its birth time where the
// file system keeps one, else its modification time) formatted with the
// strftime format; a missing path formats the zero file time.
std::string FormatFileCreationTime(const std::string& AFormat, const std::string& APath);

// The whole hours between two date-times, either order.
int64_t HoursBetween(TDateTime A, TDateTime B);

// "499 Byte", "0.49 KB", "0.49 M".
std::string GetSizeText(uint32_t ABytes);
// "mm:ss", or "hh:mm:ss" from one hour on; each part at least two digits.
std::string SecondsToTimeText(int64_t ASeconds);
// Always "hh:mm:ss".
std::string SecondsToHMSText(int64_t ASeconds);
// The integer before the first '%' (leading blanks allowed); -1 otherwise.
int32_t ParsePercentText(const std::string& AText);
// The text without the bytes up to the blank (spaces and control characters)
// at either end.
std::string Trim(const std::string& AText);
// A UTF-8 text (a literal of the source) in GBK.
std::string Gbk(const char* AUtf8);
// Days from 1970-01-01 to the civil date (proleptic Gregorian), and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);
// Splits at the first occurrence of the separator; both empty when it is absent.
void SplitString(const std::string& AText, const std::string& ASeparator, std::string& AAfter,
                 std::string& ABefore);

// 40 upper-case hexadecimal characters.
std::string MIKeyToHexStr(const TMIKey& AKey);
// The same 40 characters without a heap string, for look-ups.
struct TMIKeyHex {
    char Text[40];
    std::string_view View() const { return {Text, sizeof Text}; }
};
TMIKeyHex MIKeyToHex(const TMIKey& AKey);
// Fills the key from exactly 40 hexadecimal characters; another length
// leaves it unchanged.
void HexStrToMIKey(const std::string& AText, TMIKey& AKey);
// Bytes below 32 and " * / : < > \ | become two lower-case hex digits; the
// two bytes of a GBK character stay, whatever its second byte.
std::string MakeFileNameSafe(const std::string& AText);

// The desktop's proxy in the form "http=host:port;socks=host:port" (either
// part may be missing; empty when neither is set). From http_proxy (else
// HTTP_PROXY, else an http:// all_proxy or ALL_PROXY) and from a socks,
// socks4 or socks4a all_proxy; credentials, scheme and path are dropped, a
// missing port is 80 or 1080. A socks5 proxy is left out: the program speaks
// SOCKS4 to what it reads here.
std::string GetIEProxySetting();
// The host and port the proxy setting gives for the protocol ("http",
// "socks", or "all" for the whole setting); false when there is none.
bool GetIEProxy(const std::string& AProtocol, std::string& AHost, int32_t& APort);
// The same over a given setting text.
bool GetIEProxyFrom(const std::string& ASetting, const std::string& AProtocol, std::string& AHost,
                    int32_t& APort);
