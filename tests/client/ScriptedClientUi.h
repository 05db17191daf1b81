#pragma once
// ClientUi and Clock answered from a script, writing down what the desk asked.

#include "ClientUi.h"
#include "Clock.h"

#include <QStringList>

#include <optional>
#include <vector>

namespace telvane::test {

class ScriptedClientUi : public ClientUi
{
public:
    struct Box
    {
        QString caption;
        QString text;
        Icon icon;
    };

    // Answers.
    bool confirmAnswer = false;
    bool yesNoAnswer = false;
    std::optional<QString> inputAnswer; // nullopt: the input box is cancelled

    // What was asked, in order.
    std::vector<Box> boxes;
    std::vector<Box> confirms;
    QStringList errors;
    QStringList inputs; // "caption|prompt|preset"
    QStringList calls;  // "messageBox", "confirm", "yesNo", "input", "save", "login", "settings",
                        // "error", "quit"

    QStringList boxTexts() const
    {
        QStringList t;
        for (const Box& b : boxes)
            t << b.text;
        return t;
    }

    void messageBox(const QString& caption, const QString& text, Icon icon) override
    {
        boxes.push_back({caption, text, icon});
        calls << "messageBox";
    }
    bool confirm(const QString& caption, const QString& text, Icon icon, bool) override
    {
        confirms.push_back({caption, text, icon});
        calls << "confirm";
        return confirmAnswer;
    }
    bool askYesNo(const QString& caption, const QString& text, Icon icon, bool) override
    {
        confirms.push_back({caption, text, icon});
        calls << "yesNo";
        return yesNoAnswer;
    }
    std::optional<QString> saveFileName(const QString&) override
    {
        calls << "save";
        return std::nullopt;
    }
    bool loginPrompt(QString&, QString&) override
    {
        calls << "login";
        return false;
    }
    void showSettingsDialog() override { calls << "settings"; }
    void showError(const QString& text) override
    {
        errors << text;
        calls << "error";
    }
    void quit() override { calls << "quit"; }
    std::optional<QString> inputBox(const QString& caption, const QString& prompt,
                                    const QString& preset) override
    {
        inputs << caption + "|" + prompt + "|" + preset;
        calls << "input";
        return inputAnswer;
    }
};

// Time moves only when a test moves it; the refresh delay is what the test says.
class SteppedClock : public Clock
{
public:
    QDateTime current = QDateTime(QDate(2024, 5, 31), QTime(10, 0, 0));
    int nextRandom = 0;
    QDateTime now() const override { return current; }
    int random(int bound) override { return nextRandom < bound ? nextRandom : bound - 1; }
};

} // namespace telvane::test
