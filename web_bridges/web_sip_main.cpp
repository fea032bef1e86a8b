/*
 * Runs the SIP bridge, echoing its arguments first into an appended log.
 */
#include "web_bridges/bridges.h"

int main(int argc, char** argv)
{
    return bridge::Main("WebToSIPIF.log", "WebToSIPIF", bridge::WebSipHandle, argc, argv,
                        bridge::LogMode::kAppend, bridge::WebSipEcho);
}
