#pragma once
// The script every shell page gets at document start in its top frame:
// window.__CORVANE__ = {core: {invoke}, event: {listen}, window: {setTitle,
// close}}. Calls go to the message handler kMessageHandler as JSON text
// {kind, cmd, args} / {kind, op, text}; the answer is JSON text {ok, value}
// or {ok: false, error}.

#include <string>
#include <string_view>

#include "command_table.hpp"

namespace bridge {

inline constexpr std::string_view kMessageHandler = "corvane";

std::string_view user_script();

// One message of a page, read.
struct Message {
    enum class Kind { command, window } kind = Kind::command;
    std::string name;       // command name, or "set_title" / "close"
    std::string args_json;  // command payload as JSON text
    std::string text;       // set_title's text
};

// None when the text is not a message of the script's form.
std::optional<Message> read_message(std::string_view text);

// The answer text the script reads.
std::string answer_text(const commands::Outcome& outcome);

}  // namespace bridge
