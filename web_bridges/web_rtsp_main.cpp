/*
 * Runs the RTSP bridge, adding to its log across runs.
 */
#include "web_bridges/bridges.h"

int main(int argc, char** argv)
{
    return bridge::Main("WebToRtspIF.log", "WebToRtspIF", bridge::WebRtspHandle, argc, argv,
                        bridge::LogMode::kAppend);
}
