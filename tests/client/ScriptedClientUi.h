#pragma once
// ClientUi and Clock answered from a script, writing down what the desk asked: the data
// module's scripted seam plus the desk's input box and Yes/No question.

#include "ClientUi.h"
#include "ScriptedUi.h"

#include <QStringList>

#include <functional>
#include <optional>

namespace telvane::test {

class ScriptedClientUi : public BasicScriptedUi<ClientUi>
{
public:
    // Answers.
    bool yesNoAnswer = false;
    std::optional<QString> inputAnswer; // nullopt: the input box is cancelled
    std::optional<QString> openAnswer;  // the file-open dialog; nullopt: cancelled
    // Runs when the settings dialog is asked for (the real dialog, driven by the test).
    std::function<void()> onSettings;

    // What was asked; askYesNo lands in confirms and calls (as "yesNo") too.
    QStringList inputs; // "caption|prompt|preset"

    QStringList boxTexts() const
    {
        QStringList t;
        for (const Box& b : boxes)
            t << b.text;
        return t;
    }

    bool askYesNo(const QString& caption, const QString& text, Icon icon, bool defaultYes) override
    {
        confirms.push_back({caption, text, icon, defaultYes});
        calls << "yesNo";
        return yesNoAnswer;
    }
    void showSettingsDialog() override
    {
        calls << "settings";
        if (onSettings)
            onSettings();
    }
    std::optional<QString> openFileName() override
    {
        calls << "open";
        return openAnswer;
    }
    std::optional<QString> inputBox(const QString& caption, const QString& prompt,
                                    const QString& preset) override
    {
        inputs << caption + "|" + prompt + "|" + preset;
        calls << "input";
        return inputAnswer;
    }
};

// Time moves only when a test moves it; the refresh delay is what the test says.
using SteppedClock = FixedClock;

} // namespace telvane::test
