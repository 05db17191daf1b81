#include "CallChannel.h"

#include "TCallRecord.h"

namespace telvane::service {

std::string CallChannel(std::string_view line, const TCallReport& report)
{
    std::string_view channel;
    if (report.PeerNo == "[SIP]") {
        if (report.Kind == rkTelOut) {
            channel = report.Value;
        } else if (report.Kind == rkCharge) {
            constexpr std::string_view marker = "to [sip:";
            const std::size_t at = line.find(marker);
            if (at != std::string_view::npos) {
                const std::string_view rest = line.substr(at + marker.size());
                const std::size_t end = rest.find('@');
                if (end != std::string_view::npos)
                    channel = rest.substr(0, end);
            }
        }
    } else if (report.PeerNo.size() > 1 && report.PeerNo[0] == '[') {
        // The tag is the bracket's text up to its ':', cut from the line: the first place
        // the line holds it is where the bracket opens.
        const std::size_t at = line.find(report.PeerNo);
        if (at != std::string_view::npos) {
            const std::size_t end = line.find(']', at);
            if (end != std::string_view::npos)
                channel = line.substr(at + 1, end - at - 1);
        }
    }
    if (channel.size() > TCallRecord::kChannelWidth)
        return {};
    return std::string(channel);
}

} // namespace telvane::service
