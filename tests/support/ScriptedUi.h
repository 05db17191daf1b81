#pragma once
// UiSeam and Clock answered from a script, recording what the data module asked.
// BasicScriptedUi answers the UiSeam part of any seam derived from it (the desk's
// ClientUi builds on it).

#include "Clock.h"
#include "UiSeam.h"

#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace telvane::test {

template <class Seam> class BasicScriptedUi : public Seam
{
public:
    using Icon = UiSeam::Icon;

    struct Box
    {
        QString caption;
        QString text;
        Icon icon;
        bool defaultOk = true;
    };

    // Answers.
    bool confirmAnswer = false;
    std::optional<QString> savePath;
    std::optional<std::pair<QString, QString>> login; // nullopt: the prompt is cancelled

    // What was asked, in order.
    std::vector<Box> boxes;
    std::vector<Box> confirms;
    QStringList errors;
    QStringList proposedNames;
    QStringList calls; // "messageBox", "confirm", "save", "login", "settings", "error", "quit"
    QString loginUserShown;

    void messageBox(const QString& caption, const QString& text, Icon icon) override
    {
        boxes.push_back({caption, text, icon});
        calls << "messageBox";
    }
    bool confirm(const QString& caption, const QString& text, Icon icon, bool defaultOk) override
    {
        confirms.push_back({caption, text, icon, defaultOk});
        calls << "confirm";
        return confirmAnswer;
    }
    std::optional<QString> saveFileName(const QString& proposed) override
    {
        proposedNames << proposed;
        calls << "save";
        return savePath;
    }
    bool loginPrompt(QString& userName, QString& password) override
    {
        calls << "login";
        loginUserShown = userName;
        if (!login)
            return false;
        userName = login->first;
        password = login->second;
        return true;
    }
    void showSettingsDialog() override { calls << "settings"; }
    void showError(const QString& text) override
    {
        errors << text;
        calls << "error";
    }
    void quit() override { calls << "quit"; }
};

using ScriptedUi = BasicScriptedUi<UiSeam>;

class FixedClock : public Clock
{
public:
    QDateTime current = QDateTime(QDate(2024, 5, 31), QTime(10, 0, 0));
    int nextRandom = 0;
    QDateTime now() const override { return current; }
    int random(int bound) override { return nextRandom < bound ? nextRandom : bound - 1; }
};

} // namespace telvane::test
