/*
 * Passes the views' commands on to the TAppManager held as a bare pointer, which this class does
 * not own. Views see only the TAppCommands interface, so they need no link to the manager's
 * lifetime. Most traffic runs one way, from view to manager, but a view can also leave a
 * TPlaySelection with the manager, which the play button then uses when the play list is empty.
 * Whoever ends the manager must call Detach() first, as nothing here notices its end by itself.
 */
#pragma once
// The application manager's commands as the window's views ask for them.
// Detached when the manager goes: every call then does nothing (or answers
// nothing), so a view freed after the manager ends its service harmlessly.

#include "quaverly/shell/TAppCommands.h"
#include "quaverly/shell/TAppManager.h"

class TAppManagerCommands final : public TAppCommands {
public:
    explicit TAppManagerCommands(TAppManager& AManager) : m_pManager(&AManager) {}
    void Detach() { m_pManager = nullptr; }

    void Play() override {
        if (m_pManager != nullptr) m_pManager->Play();
    }
    void Pause() override {
        if (m_pManager != nullptr) m_pManager->Pause();
    }
    void PlayPrevious() override {
        if (m_pManager != nullptr) m_pManager->PlayPrevious();
    }
    void PlayNext() override {
        if (m_pManager != nullptr) m_pManager->PlayNext();
    }
    void PlaySongList(const std::string& AFirstSong) override {
        if (m_pManager != nullptr) m_pManager->PlaySongList(AFirstSong);
    }
    void UpdatePlayButtons() override {
        if (m_pManager != nullptr) m_pManager->UpdatePlayButtons();
    }
    TPlayMgmtModule* PlayMgmtModule() const override {
        return m_pManager != nullptr ? m_pManager->PlayMgmtModule() : nullptr;
    }
    int32_t CurrentPlayListId() const override {
        return m_pManager != nullptr ? m_pManager->CurrentPlayListId() : -1;
    }
    // The conditional picks one of two manager fields and the assignment goes to that field. A
    // later view replaces an earlier one in the same slot. TAppManager::Play() and
    // UpdatePlayButtons() read NavigateSelection while the navigate page is active and
    // LibrarySelection otherwise.
    void ServePlaySelection(TPlaySelection* ASelection, bool ALibrary) override {
        if (m_pManager != nullptr)
            (ALibrary ? m_pManager->LibrarySelection : m_pManager->NavigateSelection) = ASelection;
    }
    // A view calls this before it is freed, or the manager would keep a dangling pointer.
    // Comparing first means a view that ends late does not clear a slot another view has since
    // taken.
    void EndPlaySelection(TPlaySelection* ASelection) override {
        if (m_pManager == nullptr || ASelection == nullptr) return;
        if (m_pManager->NavigateSelection == ASelection) m_pManager->NavigateSelection = nullptr;
        if (m_pManager->LibrarySelection == ASelection) m_pManager->LibrarySelection = nullptr;
    }

    // A non-null answer also proves that the manager is still attached, which is why it serves as
    // the condition for calling Prompter().
    TAppCfg* AppCfg() const override {
        return m_pManager != nullptr ? m_pManager->AppCfg() : nullptr;
    }
    // Only while AppCfg() is set.
    TPrompter& Prompter() const override { return m_pManager->Prompter(); }
    void ShowOptions(TOptionsDialogIntf& ADialog) override {
        if (m_pManager != nullptr) m_pManager->ShowOptions(ADialog);
    }
    std::string VersionText() const override {
        return m_pManager != nullptr ? m_pManager->VersionText() : "";
    }
    std::string ProgramFolder() const override {
        return m_pManager != nullptr ? m_pManager->ProgramFolder() : "";
    }
    TBrowserManager* BrowserManager() const override {
        return m_pManager != nullptr ? m_pManager->BrowserManager() : nullptr;
    }
    TPYFastSearchManager* PYFastSearchManager() const override {
        return m_pManager != nullptr ? m_pManager->PYFastSearchManager() : nullptr;
    }
    TCategoryManager* CategoryManager() const override {
        return m_pManager != nullptr ? m_pManager->CategoryManager() : nullptr;
    }

private:
    TAppManager* m_pManager;
};
