#include "gateway/main/gateway.h"

int main(int argc, char** argv) { GatewayMain(argc, argv); }
