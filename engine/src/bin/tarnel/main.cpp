/*
 * Hands the process arguments to tarnel::main and returns its exit status.
 */
#include "bin/tarnel/tool.hpp"

int main(int argc, char** argv) { return tarnel::main(argc, argv); }
