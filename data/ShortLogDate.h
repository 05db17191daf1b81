#pragma once
// The call log's date column as the desk shows it. Pure.

#include <string>

namespace telvane {

// "yy/mm/dd hh:nn" of a stored time stamp ("YYYY-MM-DD hh:nn:ss..."); other texts
// unchanged.
inline std::string ShortLogDateText(const std::string& stamp)
{
    if (stamp.size() < 16 || stamp[4] != '-' || stamp[7] != '-')
        return stamp;
    return stamp.substr(2, 2) + '/' + stamp.substr(5, 2) + '/' + stamp.substr(8, 2) + ' ' +
           stamp.substr(11, 5);
}

} // namespace telvane
