// A module whose factory entry point dies with SIGSEGV.
#include <signal.h>

#include "adapters/vst3/plugin_abi.hpp"

extern "C" __attribute__((visibility("default"))) CvPluginFactory* corvane_plugin_factory() {
    ::raise(SIGSEGV);
    return nullptr;
}
