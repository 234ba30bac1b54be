#pragma once
// tarnel's entry: the command line, then probe mode or scan mode.

namespace tarnel {

// Exit status: 0 success, 1 a failed probe (or unwritable output), 2 a command-line error.
int main(int argc, char** argv);

}  // namespace tarnel
