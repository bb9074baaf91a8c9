#pragma once
// The program's binding to the two engine libraries: each is loaded with
// dlopen(RTLD_NOW | RTLD_LOCAL) from the program's engine folder and
// every export the program uses is looked up into one table of functions per
// library. The two libraries export many of the same names; each table holds
// its own library's. A missing file or export fails the load, naming it.
//
// Tables are filled once on the user-interface thread before any other
// thread starts and never change afterwards, so any thread may call through
// them. Libraries stay loaded for the life of the process: their threads and
// exit handlers may still run code from them at process end.

#include <cstdint>
#include <string>

#include "quaverly/engineclient/EngineExportList.h"
#include "quaverly/engineclient/EngineExportTypes.h"

struct TFetcheryLib {
#define QV_FETCHERY_MEMBER(name) qvfetchery::name* name = nullptr;
    QV_FETCHERY_EXPORTS(QV_FETCHERY_MEMBER)
#undef QV_FETCHERY_MEMBER
};

struct TSifteryLib {
#define QV_SIFTERY_MEMBER(name) qvsiftery::name* name = nullptr;
    QV_SIFTERY_EXPORTS(QV_SIFTERY_MEMBER)
#undef QV_SIFTERY_MEMBER
};

struct TEngineBindings {
    TFetcheryLib Fetchery;
    TSifteryLib Siftery;
};

// Loads one library file (GBK path) and fills its table. On failure returns
// false with AError (GBK) naming the file, and the export when one is missing;
// the table is then left empty.
bool BindFetcheryLibrary(const std::string& AFile, TFetcheryLib& ALib, std::string& AError);
bool BindSifteryLibrary(const std::string& AFile, TSifteryLib& ALib, std::string& AError);

// The folder of the engine libraries (GBK, ending in '/'): the "lib" folder
// beside the executable when it holds them (a build tree), else the first
// folder of the executable's own library search path that does (its RUNPATH:
// an installed program's $ORIGIN/../lib/quaverly), else the "lib" folder.
std::string EngineLibraryFolder();

// Loads "lib/libfetchery.so" and "lib/libsiftery.so" from AProgramFolder
// (GBK, ending in '/'); an empty one loads both from EngineLibraryFolder().
bool LoadEngineLibraries(const std::string& AProgramFolder, TEngineBindings& ABindings,
                         std::string& AError);

// Fills a whole task record of the task (engine index, sequence number,
// program task number) from the four getters, in record order; the first
// failing getter's result is returned and the parts after it are untouched,
// as is the proxy profile at the end. ASize is not used: the parts always add
// up to the whole record. User-interface thread.
int32_t GetTaskInfo(const TFetcheryLib& ALib, int32_t AIndex, uint32_t ASeq, uint32_t AGUISeq,
                    stTaskInfo_t* ATaskInfo, uint32_t ASize);
