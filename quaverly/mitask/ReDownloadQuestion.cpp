/*
 * Settles without a box the starts that need no question, takes a missing prompter as No, and
 * otherwise lets a Yes/No box decide.
 */
#include "quaverly/mitask/ReDownloadQuestion.h"

#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/platform/TPrompter.h"

bool AgreesToReDownload(TPrompter* APrompter, size_t ARows, size_t AFinished, bool AHint,
                        const std::string& AOneSongText) {
    // With the hint off, one finished row passes here, while 3 rows with 1 finished go on to the
    // question.
    if (AFinished == 0 || (ARows <= 1 && !AHint)) return true;
    if (APrompter == nullptr) return false;
    const std::string sText =
        ARows <= 1 ? AOneSongText
                   : Gbk("当前选中的歌曲中有") + std::to_string(AFinished) +
                         Gbk("首已下载完成，是否希望在当前可用下载链接中为这些歌曲选择新的下载链接"
                             "重新下载？\n选择“否”将保留这些歌曲现有的文件。");
    return APrompter->MessageBox(sText, Gbk("重新下载提示 - 换一个听听"),
                                 MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
}
