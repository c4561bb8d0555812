// Copyright (c) The Tarnwick developers
// Distributed under the MIT software license.

#include <cli_driver.h>

int main(int argc, char* argv[])
{
    return CliMain(argc, argv);
}
