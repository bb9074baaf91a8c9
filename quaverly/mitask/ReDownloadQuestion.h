#pragma once
// The person's say before finished songs are downloaded again. Resetting a
// finished song (TMITaskManager::ResetForReDownload) deletes its file at
// once, so every command that starts songs asks here first, on either page.

#include <cstddef>
#include <string>

class TPrompter;

// Runs on the user-interface thread. AFinished finished songs are among the
// ARows rows one start command got.
// - One row: the page's own question AOneSongText (GBK) is asked while AHint
//   (the ReDownloadHint option) is on; with the hint off the person's start
//   of that one song is their say.
// - Several rows: one question naming how many finished songs are among
//   them, asked whatever the hint, since selecting rows does not show that
//   the person meant to fetch the finished ones again.
// No is the default. True when the person answered Yes or when nothing
// needed asking; false when a question was needed and no prompter can ask it.
bool AgreesToReDownload(TPrompter* APrompter, size_t ARows, size_t AFinished, bool AHint,
                        const std::string& AOneSongText);
