// main.cpp - the Vorl console tool
#include "app/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv) { return vorl::run(vorl::process_arguments(argc, argv)); }
