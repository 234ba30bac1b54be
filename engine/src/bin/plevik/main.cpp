#include <cstdlib>
#include <iostream>

#include "application/plevik/core/runner.hpp"
#include "bin/plevik/tool.hpp"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    const plevik::tool::Runner run = [](plevik::EditRequest request) { return plevik::run_edit(std::move(request)); };
    if (plevik::tool::wants_serve(argc, argv)) return plevik::tool::serve(std::cin, std::cout, std::cerr, run);
    const int status = plevik::tool::one_shot(std::cin, std::cout, std::cerr, run);
    // The answer is out and every file written and synced: what the background
    // thread has left to free, the system takes back at once.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
}
