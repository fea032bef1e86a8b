/*
 * Runs the arbiter bridge with the default fresh log and no echo.
 */
#include "web_bridges/bridges.h"

int main(int argc, char** argv)
{
    return bridge::Main("WebToPriIF.log", "WebToPriIF", bridge::WebPrioHandle, argc, argv);
}
