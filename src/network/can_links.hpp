// CAN link names as the `ip` tool lists them, and the grouping of channels
// into arm buses. Plain text processing; knows nothing of the host language.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesvan::network {

// The text cut at every line feed; a final line feed leaves a last, empty line.
std::vector<std::string_view> split_at_line_feeds(std::string_view text);

// The link name of a line of `ip link show` that names a CAN channel: the line
// starts with the link index, a colon, white space, then "can", decimal digits
// and a colon right after them. Empty for every other line.
std::optional<std::string_view> interface_line_name(std::string_view line);

// "can" followed by one or more decimal digits and nothing else.
bool is_channel_name(std::string_view name);

// Every CAN channel of a link listing, in listing order.
std::vector<std::string> listed_interfaces(std::string_view listing);

// The CAN channels of a link listing whose line, joined to the line after it,
// mentions "UP" (a flag or the link state), in listing order.
std::vector<std::string> listed_interfaces_up(std::string_view listing);

// Sorts channel names ascending by their number (the digits left once every
// "can" is removed), stable for equal numbers; can10 follows can9. Every name
// must be a channel name.
void sort_by_channel_number(std::vector<std::string> &names);

// Channels grouped into arm buses: the even channel N drives the right arm,
// N + 1 the left arm.
struct ChannelPairing {
    std::vector<std::pair<std::string, std::string>> pairs;  // (right, left), ascending
    std::vector<std::string> report;                          // one console line per group seen
};

// `numbers` are channel numbers in canonical decimal form (no leading zeros,
// a "-" for negative ones), in any order and with repetitions. Negative
// numbers take part in no group.
ChannelPairing pair_channels(const std::vector<std::string> &numbers);

}  // namespace tesvan::network
