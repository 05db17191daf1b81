#pragma once
// ClientUi over Qt's standard dialogs. Boxes are parented to the active window (or
// none), so they come up on top of whatever the user is looking at.

#include "ClientUi.h"

#include <functional>

namespace telvane {

class GuiUi : public ClientUi
{
public:
    void messageBox(const QString& caption, const QString& text, Icon icon) override;
    bool confirm(const QString& caption, const QString& text, Icon icon, bool defaultOk) override;
    std::optional<QString> saveFileName(const QString& proposed) override;
    bool loginPrompt(QString& userName, QString& password) override;
    void showSettingsDialog() override;
    void showError(const QString& text) override;
    void quit() override;
    std::optional<QString> inputBox(const QString& caption, const QString& prompt,
                                    const QString& preset) override;
    bool askYesNo(const QString& caption, const QString& text, Icon icon, bool defaultYes) override;
    std::optional<QString> openFileName() override;

    // Opens the settings dialog (the main window's RunSettings); set once the window
    // exists. Empty: the request does nothing.
    std::function<void()> settingsDialog;
};

} // namespace telvane
