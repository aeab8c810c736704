/*
 * Opens the standard files, then hands the command line to GatewayMain, which never returns.
 */
#include "gateway/main/gateway.h"
#include "lib/platform/stdfiles.h"

int main(int argc, char** argv) {
  PlatformOpenStandardFiles();
  GatewayMain(argc, argv);
}
