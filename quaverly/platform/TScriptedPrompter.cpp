/*
 * Records each question, then answers it from the queue, with a lock so that another thread may
 * add answers or read the prompts meanwhile.
 */
#include "quaverly/platform/TScriptedPrompter.h"

void TScriptedPrompter::AddAnswer(int32_t AAnswer) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Answers.push_back(AAnswer);
}

int32_t TScriptedPrompter::MessageBox(const std::string& AText, const std::string& ACaption,
                                      uint32_t AFlags) {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Prompts.push_back({AText, ACaption, AFlags});
    }
    // No lock is held here, so WhileOpen may call AddAnswer, and an answer added now can still
    // serve this box.
    if (WhileOpen) WhileOpen();
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_Answers.empty()) return m_nDefault;
    int32_t nAnswer = m_Answers.front();
    m_Answers.pop_front();
    return nAnswer;
}

std::vector<TScriptedPrompter::TPrompt> TScriptedPrompter::Prompts() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Prompts;
}
