#pragma once
// The desk's person-facing seam: everything UiSeam asks of a person plus the one-line
// input box of the port question, the Yes/No question and the file-open dialog. GuiUi answers with
// Qt dialogs; tests answer from a script.

#include "UiSeam.h"

#include <QString>

#include <optional>

namespace telvane {

class ClientUi : public UiSeam
{
public:
    // A one-line input box with OK and Cancel; nullopt when cancelled.
    virtual std::optional<QString> inputBox(const QString& caption, const QString& prompt,
                                            const QString& preset) = 0;
    // The file-open dialog, no type filter; nullopt when cancelled, else the full path.
    virtual std::optional<QString> openFileName() = 0;
};

} // namespace telvane
