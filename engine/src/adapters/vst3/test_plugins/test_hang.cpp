// A module whose factory entry point never returns.
#include <unistd.h>

#include "adapters/vst3/plugin_abi.hpp"

extern "C" __attribute__((visibility("default"))) CvPluginFactory* corvane_plugin_factory() {
    for (;;) ::pause();
}
