#pragma once
// Directory and attribute helpers of the engines. Paths are GBK text with '/'
// or '\' as separators. Thread-safe; they keep no state.

// Creates the folder named by the text before every separator, from the first
// to the last, then the whole path. A creation that fails (the folder exists,
// an empty name) is ignored; the result is that of the last creation: true
// when the whole path exists as a folder afterwards. False for a path of more
// than 4,095 characters.
bool CreateDirectoryPath(const char* szPath);

// Clears the read-only state of a file (there is no hidden or archive bit
// here): the owner may write it afterwards. True on success.
bool ResetFileAttributes(const char* szFileName);
