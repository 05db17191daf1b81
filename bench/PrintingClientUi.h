#pragma once
// The desk's UI seam for the desk benchmarks: boxes printed, every question answered no,
// nothing typed or chosen, so a run never waits for a person.

#include "ClientUi.h"
#include "HeavyOffice.h"

#include <optional>

namespace telvane::bench {

class PrintingClientUi : public PrintingUi<ClientUi>
{
public:
    bool askYesNo(const QString&, const QString&, Icon, bool) override { return false; }
    std::optional<QString> inputBox(const QString&, const QString&, const QString&) override
    {
        return std::nullopt;
    }
    std::optional<QString> openFileName() override { return std::nullopt; }
};

} // namespace telvane::bench
