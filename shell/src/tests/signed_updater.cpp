// The updater as the program builds it, with the test key and endpoint of
// the signed test program in place of the build's settings.

#define CORVANE_UPDATE_PUBKEY SHELL_TEST_UPDATE_PUBKEY
#define CORVANE_UPDATE_ENDPOINT_TEMPLATE SHELL_TEST_UPDATE_ENDPOINT
#include "updater.cpp"
