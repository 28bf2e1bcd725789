// Plain rules of the advanced configuration dialog: the task lists as the
// text of a multi-line field and back, and the check of the minutes before a
// scheduled start. No window needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace advanced_config {

// The longest lead of the pre-recording tasks: one minute short of a day.
// A lead of a whole day or more would fire at arming and after every stop.
inline constexpr int64_t MINUTES_BEFORE_MAX = 1439;

// An error box: caption and text.
struct ErrorBox {
    std::string title;
    std::string message;
    bool operator==(const ErrorBox&) const = default;
};

// The entries joined by "\n", none after the last; an empty list gives "".
std::string task_list_to_text(const std::vector<std::string>& list);

// The text cut at every "\n"; empty pieces are dropped, every other piece
// is kept unchanged (a line of blanks included).
std::vector<std::string> text_to_task_list(std::string_view text);

// True when the text holds "%f%" anywhere (case-sensitive).
bool uses_file_placeholder(std::string_view text);

// The minutes as typed: white space around them ignored, an optional sign,
// then decimal digits only, within 0..MINUTES_BEFORE_MAX. Either the number
// or the error box to show.
struct MinutesCheck {
    std::optional<int64_t> minutes;
    std::optional<ErrorBox> error;
};
MinutesCheck check_minutes_before(std::string_view text);

}  // namespace advanced_config
