/*
 * Turns request text, values and buffered content into typed edits, and responses back into JSON;
 * the json library does the work from the Union and Record descriptions in edit.hpp.
 */
#include "application/plevik/core/edit.hpp"

#include "json/write.hpp"

namespace plevik {

json::Result<EditRequest> read_edit_request(std::string_view text) {
    return json::from_text<EditRequest>(text);
}

json::Result<SongEditRequest> read_song_edit_request(std::string_view text) {
    return json::from_text<SongEditRequest>(text);
}

json::Result<Edit> edit_from_value(json::Value v) { return json::from_value<Edit>(std::move(v)); }

json::Result<Edit> edit_from_content(json::Content c) { return json::from_content<Edit>(std::move(c)); }

json::Value response_to_value(const EditResponse& r) { return json::to_value(r); }

// Built on response_to_value, so text and value hold the same members.
std::string response_to_text(const EditResponse& r) { return json::to_compact(response_to_value(r)); }

}  // namespace plevik
