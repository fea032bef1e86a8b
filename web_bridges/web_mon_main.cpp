/*
 * Runs WebMonCmd as a program and returns its exit status.
 */
#include "web_bridges/bridges.h"

int main(int argc, char** argv)
{
    return bridge::WebMonCmd(argc, argv);
}
