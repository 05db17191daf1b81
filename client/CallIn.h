#pragma once
// What the desk does with an incoming call: look the caller up, pass the repeat gate,
// take a free pop-up slot and open the caller pop-up there, and in every case schedule
// the call log's refresh. The state (slots, last name and time, refresh timer) lives in
// the data module; the windows live here, on the Widgets side.

#include <array>
#include <string>

namespace telvane {

class TDM1;
class TFormPop;

// The values a pop-up shows, CP932 bytes.
struct CallerValues
{
    std::string Name;
    std::string Tokki;
    std::string UserName;
    std::string TokuiUserName;
    std::string TokuiID;
};

// Top of the pop-up in slots 1, 2, 3 (pixels from the screen's top).
inline constexpr std::array<int, 3> kPopSlotTops{30, 150, 260};
// Seconds within which the same name does not pop up again.
inline constexpr int kRepeatGateSeconds = 3;

// The caller look-up: the number as reported, then NormalizeTelNo of it; "未登録" and
// customer id "-1" when neither is registered. Throws db::DbError when a look-up fails
// (also while the desk has no database).
CallerValues LookUpCaller(TDM1& dm, const std::string& telNo);

// CallIn of the data module. Returns the pop-up it opened, or nullptr (a repeat, or all
// three slots busy). A failed look-up throws, and then nothing else happens for this
// call. The pop-up belongs to the data module: still open when the module goes, it goes
// with it.
TFormPop* CallIn(TDM1& dm, const std::string& telNo);

} // namespace telvane
