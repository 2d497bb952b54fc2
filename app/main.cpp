// main.cpp - the Vorl console tool
#include "app/driver.h"

int main(int argc, char** argv) { return vorl::run(argc, argv); }
