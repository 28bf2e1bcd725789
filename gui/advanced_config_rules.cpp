/*
 * Converts between stored task entries and editable text, and turns the typed minutes into a
 * number or a ready error box. The conversions are not exact inverses: empty entries vanish, and
 * an entry holding a line break comes back as two.
 */
#include "advanced_config_rules.h"

#include "number_text.h"
#include "task_list.h"

namespace advanced_config {

std::string task_list_to_text(const std::vector<std::string>& list) {
    std::string text;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += '\n';
        text += list[i];
    }
    return text;
}

std::vector<std::string> text_to_task_list(std::string_view text) {
    std::vector<std::string> list;
    size_t start = 0;
    // With "a\n\nb", start goes 0, 2, 3, 5: "a" is kept, the empty piece at 2 is dropped, "b" runs
    // to the end, and 5 passes the size of 4.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) list.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return list;
}

bool uses_file_placeholder(std::string_view text) { return text.find("%f%") != std::string_view::npos; }

MinutesCheck check_minutes_before(std::string_view text) {
    static const ErrorBox not_integer{"Illegal Value", "\"Minutes before start\" must be a integer value."};
    static const ErrorBox out_of_range{
        "Illegal Value", "\"Minutes before start\" must be between 0 and " + std::to_string(MINUTES_BEFORE_MAX) + "."};
    std::string_view number = task_list::strip(text);
    bool negative = false;
    // Only one sign is taken off, so "+-5" fails the digit check below.
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    if (number.empty()) return {std::nullopt, not_integer};
    for (char c : number) {
        if (c < '0' || c > '9') return {std::nullopt, not_integer};
    }
    // All digits: a number too long for 64 bits is still a whole number, just
    // far out of range.
    std::optional<int64_t> value = numtext::parse_int(number);
    if (!value) return {std::nullopt, out_of_range};
    // parse_int saw digits only, so the negation cannot overflow. "-0" gives 0 and is accepted;
    // "-5" gets the range error.
    const int64_t minutes = negative ? -*value : *value;
    if (minutes < 0 || minutes > MINUTES_BEFORE_MAX) return {std::nullopt, out_of_range};
    return {minutes, std::nullopt};
}

}  // namespace advanced_config
