/*
 * Runs the monitor bridge with the default fresh log and no echo.
 */
#include "web_bridges/bridges.h"

int main(int argc, char** argv)
{
    return bridge::Main("WebToMonIF.log", "WebToMonIF", bridge::WebMonHandle, argc, argv);
}
