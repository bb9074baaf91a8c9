#pragma once
// A prompter for headless runs: answers from a script, in order, and keeps
// every question asked. With the script used up it gives the default answer.

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "quaverly/platform/TPrompter.h"

class TScriptedPrompter : public TPrompter {
public:
    struct TPrompt {
        std::string Text;
        std::string Caption;
        uint32_t Flags = 0;
    };

    explicit TScriptedPrompter(int32_t ADefaultAnswer = IDOK) : m_nDefault(ADefaultAnswer) {}

    void AddAnswer(int32_t AAnswer);
    int32_t MessageBox(const std::string& AText, const std::string& ACaption,
                       uint32_t AFlags) override;
    std::vector<TPrompt> Prompts() const;
    // Runs while a box is open, before it is answered, as the events a real
    // box's loop serves would (called without the prompter's lock).
    std::function<void()> WhileOpen;

private:
    mutable std::mutex m_Lock;
    int32_t m_nDefault;
    std::deque<int32_t> m_Answers;
    std::vector<TPrompt> m_Prompts;
};
