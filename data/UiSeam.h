#pragma once
// What the data module needs from a person: message boxes, a confirmation, the save
// dialog of the exports, the database login prompt, the settings dialog, the standard
// error box and the end of the program. The desk's GUI implements it with Qt widgets;
// tests answer it from a script, so no test ever waits for a person.
//
// Texts are QString (already Unicode: the data module converts CP932 bytes with
// fromCp932 before it asks). Line breaks inside a text are "\n".

#include <QString>

#include <optional>

namespace telvane {

class UiSeam
{
public:
    enum class Icon
    {
        None,
        Information,
        Warning,
        Error,
        Question
    };

    virtual ~UiSeam() = default;

    // A box with an OK button. An empty caption means the program's title.
    virtual void messageBox(const QString& caption, const QString& text, Icon icon) = 0;
    // OK/Cancel; true for OK. defaultOk says which button Enter presses.
    virtual bool confirm(const QString& caption, const QString& text, Icon icon,
                         bool defaultOk) = 0;
    // Yes/No; true for Yes. defaultYes says which button Enter presses. The desk's seam
    // shows Yes and No buttons; without one the question is asked with OK and Cancel.
    virtual bool askYesNo(const QString& caption, const QString& text, Icon icon, bool defaultYes)
    {
        return confirm(caption, text, icon, defaultYes);
    }
    // The save dialog: proposes a file name (no folder), asks before overwriting an
    // existing file, no type filter. nullopt when cancelled, else the chosen path.
    virtual std::optional<QString> saveFileName(const QString& proposed) = 0;
    // The database login prompt, filled with the configured user; false when cancelled.
    virtual bool loginPrompt(QString& userName, QString& password) = 0;
    // The settings dialog, modal.
    virtual void showSettingsDialog() = 0;
    // The application's standard error box for an error nobody caught.
    virtual void showError(const QString& text) = 0;
    // Ends the program (after the current event handler returns).
    virtual void quit() = 0;
};

} // namespace telvane
