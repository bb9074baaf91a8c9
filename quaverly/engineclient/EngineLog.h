#pragma once
// The program's log: every line goes into Fetchery's log through its
// NeedLog2File and Log2File exports, stamped there with the calling thread.
// Callable from every thread; before SetLogBinding (and after it is cleared)
// lines go nowhere. Levels are bits: 1 error, 2 information, 4 detail.

#include <cstdint>

struct TFetcheryLib;

// The table whose log exports the log calls use; null stops logging. The
// table must stay valid while it is set.
void SetLogBinding(const TFetcheryLib* ALib);

// One log line, written exactly as given: the text is never a format, so a
// "%" in it (a URL, a file name) is logged as it stands.
void WriteLog(int32_t ALevel, const char* AText);

// One formatted log line (printf placeholders). Nothing is formatted unless
// the level is enabled in Fetchery's log.
void WriteLogFmt(int32_t ALevel, const char* AFormat, ...) __attribute__((format(printf, 2, 3)));

// True when a line of the level would be written: for arguments that cost
// something to build.
bool LogEnabled(int32_t ALevel);
