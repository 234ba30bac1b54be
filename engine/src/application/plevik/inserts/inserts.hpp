#pragma once
// The handler of the "inserts" edit family: the effect inserts of a track or
// of the master bus ("@master"), their A/B slots, key tracks and EQ bands, and
// a track's instrument settings. Refusals have kind "session"; the working
// document may hold part of a refused edit, which the runner then drops.

#include <string>

#include "application/plevik/core/context.hpp"
#include "application/plevik/requests/insert_edit.hpp"
#include "domain/insert_rules/kinds.hpp"
#include "domain/insert_rules/params.hpp"

namespace plevik::inserts {

// New insert ids come from the process's random generator.
EditOutcome apply_insert_edit(const InsertEdit& edit, EditContext& ctx);
// The same with the id values drawn from ids.
EditOutcome apply_insert_edit(const InsertEdit& edit, EditContext& ctx, const insert_rules::IdSource& ids);

// The body of "configure" (flag no) and of each change of "batch" (flag yes).
EditOutcome apply_change(EditContext& ctx, const Change& change, insert_rules::NameKnown flag);

// The one-line label, written after "inserts ".
std::string insert_edit_label(const InsertEdit& edit);

}  // namespace plevik::inserts
