#pragma once
// Every message box of the program goes through one prompter, so that a test
// can answer it. Texts are GBK; buttons, icons and answers use the values of
// the message-box calls the program is written against.

#include <cstdint>
#include <string>

enum : uint32_t {
    MB_OK = 0x00,
    MB_OKCANCEL = 0x01,
    MB_YESNOCANCEL = 0x03,
    MB_YESNO = 0x04,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_DEFBUTTON2 = 0x100,  // the second button (No, Cancel) is the default
    MB_SYSTEMMODAL = 0x1000,
};

enum : int32_t { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

class TPrompter {
public:
    virtual ~TPrompter() = default;
    // Shows the box modally on the user-interface thread; returns the answer
    // (IDOK, IDCANCEL, IDYES or IDNO).
    virtual int32_t MessageBox(const std::string& AText, const std::string& ACaption,
                               uint32_t AFlags) = 0;
};
