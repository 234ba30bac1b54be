// corvane: the desktop shell, or with --engine the audio engine.

#include <cstdio>
#include <span>

#include "entrypoints/engine/engine_main.hpp"
#ifdef CORVANE_HAS_SHELL
#include "lib.hpp"
#endif

// The engine branch needs no return statement, because run_engine never comes back. A build
// without the shell exits with 2, apart from the engine's own start-up failure code 1.
int main(int argc, char** argv) {
    if (engine_main::is_engine_mode(std::span<const char* const>(argv, static_cast<std::size_t>(argc)))) {
        engine_main::run_engine();
    }
#ifdef CORVANE_HAS_SHELL
    return corvane_lib::run(argc, argv);
#endif
    std::fputs("corvane: the desktop shell is not in this build; run with --engine for the audio engine\n", stderr);
    return 2;
}
