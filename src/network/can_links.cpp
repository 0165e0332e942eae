/*
 * Recognises CAN channel lines in a link listing, then orders and groups channel numbers kept as
 * decimal strings, so numbers of any length compare without conversion. interface_line_name does
 * the line parsing for both listing functions and is built on digits_at and white_space_at.
 * sort_by_channel_number and pair_channels both compare through less_number, which first strips
 * leading zeros with significant_digits. pair_channels walks a value-ordered set and uses
 * even_base and odd_partner to name each group's two channels.
 */
#include "network/can_links.hpp"

#include <algorithm>
#include <set>

namespace tesvan::network {

namespace {

constexpr std::string_view kPrefix = "can";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length in bytes of the white-space character at the start of `text` (UTF-8),
// 0 when there is none. The same characters as the host's regular expressions
// take for \s.
std::size_t white_space_at(std::string_view text) {
    if (text.empty()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(0);
    // Single bytes: the space, tab through carriage return, and 0x1C-0x1F.
    if (first == ' ' || (first >= 0x09 && first <= 0x0D) || (first >= 0x1C && first <= 0x1F)) return 1;
    // The two-byte UTF-8 forms of U+0085 and U+00A0.
    if (first == 0xC2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
    if (text.size() < 3) return 0;
    // The code point is assembled before the next line confirms a three-byte lead and two
    // continuation bytes, and it is used only if that check passes. For example, E3 80 80 gives
    // 0x3000 and a width of 3. Four-byte sequences never count.
    const unsigned code = (first & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
    if ((first & 0xF0u) != 0xE0u || (byte(1) & 0xC0u) != 0x80u || (byte(2) & 0xC0u) != 0x80u) return 0;
    const bool space = code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 ||
                       code == 0x202F || code == 0x205F || code == 0x3000;
    return space ? 3 : 0;
}

std::size_t digits_at(std::string_view text, std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && is_digit(text[end])) ++end;
    return end - from;
}

// The channel number's digits without leading zeros ("0" for zero).
std::string_view significant_digits(std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    // "007" gives "7", "000" gives its last "0", and an empty string stays empty.
    return first == std::string_view::npos ? digits.substr(digits.empty() ? 0 : digits.size() - 1) : digits.substr(first);
}

std::string without_prefixes(std::string_view name) {
    std::string rest;
    std::size_t from = 0;
    // Every occurrence of "can" is cut out, not only a leading one, and the search resumes after
    // the cut text, so "can12" gives "12".
    for (auto at = name.find(kPrefix); at != std::string_view::npos; at = name.find(kPrefix, from)) {
        rest.append(name.substr(from, at - from));
        from = at + kPrefix.size();
    }
    rest.append(name.substr(from));
    return rest;
}

bool less_number(std::string_view a, std::string_view b) {
    a = significant_digits(a);
    b = significant_digits(b);
    // With leading zeros gone, a longer digit string is the larger number, so "9" sorts before
    // "10". Equal lengths compare character by character, which matches numeric order for digits.
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

// Canonical non-negative decimals, ordered by value.
struct ByValue {
    bool operator()(const std::string &a, const std::string &b) const { return less_number(a, b); }
};

// The even base of a group and its odd partner, for a canonical non-negative decimal.
std::string even_base(std::string number) {
    char &last = number.back();
    // Decrementing an odd last digit never borrows, so "13" gives "12".
    if ((last - '0') % 2 == 1) --last;
    return number;
}

std::string odd_partner(std::string even) {
    // The base's last digit is even, so incrementing it never carries: "12" gives "13".
    ++even.back();
    return even;
}

}  // namespace

std::vector<std::string_view> split_at_line_feeds(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    for (auto at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', from)) {
        lines.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    lines.push_back(text.substr(from));
    return lines;
}

std::optional<std::string_view> interface_line_name(std::string_view line) {
    std::size_t at = digits_at(line, 0);
    // The line must open with at least one digit followed by a colon. For example, "3: can0:
    // <NOARP,UP>" passes here with at = 1.
    if (at == 0 || at >= line.size() || line[at] != ':') return std::nullopt;
    ++at;
    const std::size_t blanks_from = at;
    while (std::size_t width = white_space_at(line.substr(at))) at += width;
    if (at == blanks_from || line.substr(at, kPrefix.size()) != kPrefix) return std::nullopt;
    const std::size_t name_from = at;
    at += kPrefix.size();
    const std::size_t digits = digits_at(line, at);
    at += digits;
    // The name is returned without its trailing colon, as "can0" in the example above.
    if (digits == 0 || at >= line.size() || line[at] != ':') return std::nullopt;
    return line.substr(name_from, at - name_from);
}

bool is_channel_name(std::string_view name) {
    return name.size() > kPrefix.size() && name.substr(0, kPrefix.size()) == kPrefix &&
           digits_at(name, kPrefix.size()) == name.size() - kPrefix.size();
}

std::vector<std::string> listed_interfaces(std::string_view listing) {
    std::vector<std::string> names;
    for (std::string_view line : split_at_line_feeds(listing))
        if (auto name = interface_line_name(line)) names.emplace_back(*name);
    return names;
}

std::vector<std::string> listed_interfaces_up(std::string_view listing) {
    const auto lines = split_at_line_feeds(listing);
    std::vector<std::string> names;
    for (std::size_t p = 0; p < lines.size(); ++p) {
        auto name = interface_line_name(lines[p]);
        if (!name) continue;
        // The state may stand on the line after the link's own (a wrapped listing).
        std::string status(lines[p]);
        // Appending the next line lets a state printed there still count; "UP" anywhere in either
        // line qualifies, including inside a longer word.
        if (p + 1 < lines.size()) status.append(" ").append(lines[p + 1]);
        if (status.find("UP") != std::string::npos) names.emplace_back(*name);
    }
    return names;
}

void sort_by_channel_number(std::vector<std::string> &names) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    // Keys are computed before the names are moved into the pairs, and the final loop moves them
    // back into the same vector in sorted order.
    for (auto &name : names) keyed.emplace_back(without_prefixes(name), std::move(name));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto &a, const auto &b) { return less_number(a.first, b.first); });
    for (std::size_t i = 0; i < keyed.size(); ++i) names[i] = std::move(keyed[i].second);
}

ChannelPairing pair_channels(const std::vector<std::string> &numbers) {
    std::set<std::string, ByValue> present;
    for (const auto &number : numbers)
        if (!number.empty() && number.front() != '-') present.insert(number);

    // Only groups with a channel present report anything, so the walk visits
    // those alone, in ascending order, however large the numbers are.
    ChannelPairing pairing;
    std::string last_group;
    for (const auto &number : present) {
        std::string right = even_base(number);
        // A group's two members are adjacent in the ascending set, so the odd partner maps to the
        // base just handled and is skipped. last_group starts empty, which no base equals.
        if (right == last_group) continue;
        last_group = right;
        std::string left = odd_partner(right);
        const bool has_right = present.count(right) > 0;
        const bool has_left = present.count(left) > 0;
        // Example: present {2, 3, 7} gives the pair can2/can3; for 7 the base 6 is absent, so the
        // left-only report follows. The last branch is reached only when the number itself is the
        // odd partner.
        if (has_right && has_left) {
            pairing.report.push_back("✓ Found valid pair: right_arm can" + right + " - left_arm can" + left);
            pairing.pairs.emplace_back("can" + right, "can" + left);
        } else if (has_right) {
            pairing.report.push_back("✗ Incomplete pair: right_arm can" + right + " available, but left_arm can" +
                                     left + " missing, excluded");
        } else {
            pairing.report.push_back("✗ Incomplete pair: left_arm can" + left + " available, but right_arm can" +
                                     right + " missing, excluded");
        }
    }
    return pairing;
}

}  // namespace tesvan::network
