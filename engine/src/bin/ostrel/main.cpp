#include <csignal>
#include <string>
#include <vector>

#include "bin/ostrel/editor.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe shows as a failed write
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return ostrel::run(args);
}
