#pragma once
// The counters behind runtime::prepare_counters, bumped where the work is done.

namespace runtime {

void count_module_load() noexcept;
void count_spare_reused() noexcept;

}  // namespace runtime
