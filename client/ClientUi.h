#pragma once
// The desk's person-facing seam: everything UiSeam asks of a person plus the one-line
// input box of the port question. GuiUi answers with Qt dialogs; tests answer from a
// script.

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
};

} // namespace telvane
